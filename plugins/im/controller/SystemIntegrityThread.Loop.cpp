// CSystemIntegrityThread: the controller loop and the scanner threads it owns.
#include "plugins/im/controller/SystemIntegrityThread.h"
#include "core/Log.h"
#include "plugins/im/scan/SystemIntegrityScannerThread.h"

namespace OrvPluginIm {

namespace {
const char* const kSource = "plugins/im/SystemIntegrityThread";
}

int CSystemIntegrityThread::main()
{
    OnRun();
    return OnExit();
}

int CSystemIntegrityThread::OnExit()
{
    ORV_TRACE(s_Trace, kSource, "OnExit()");
    DeleteScannersWaiting();
    StopScannerThreads();
    CloseSystemIntegrityDb();
    return 0;
}

void CSystemIntegrityThread::StopScannerThreads()
{
    // Every scanner is asked first, so that they all wind down together
    // instead of one after the other.
    for (const std::unique_ptr<CIntegrityScanThread>& scanner : m_runningScanners) {
        if (scanner) scanner->requestExit();
    }
    while (!m_runningScanners.empty()) {
        std::unique_ptr<CIntegrityScanThread> scanner = std::move(m_runningScanners.front());
        m_runningScanners.pop_front();
        if (scanner) scanner->StopThread(s_Trace);
    }
    GetDom().SetNil("orp.im.bScanRunning");
}

void CSystemIntegrityThread::DeleteScannersWaiting()
{
    m_waitingScanners.clear();
}

}  // namespace OrvPluginIm
