#include "plugins/im/realtime/OnChangeEngine.h"

namespace OrvPluginIm {

const char* const COnChangeEngine::kRegistryKey = "orp.im.OnChangeEngine";

COnChangeEngine::~COnChangeEngine()
{
    Unregister();
}

void COnChangeEngine::Unregister()
{
    if (m_registeredOn && Registered(*m_registeredOn) == this) m_registeredOn->SetNil(kRegistryKey);
    m_registeredOn.reset();
}

void COnChangeEngine::RegisterOn(OrvCore::CDom& dom)
{
    // One registration per engine: one on another agent is withdrawn first,
    // so no agent keeps the address of a deleted engine.
    if (m_registeredOn && !m_registeredOn->SameAgent(dom)) Unregister();
    dom.Set(kRegistryKey, static_cast<void*>(this));
    m_registeredOn.reset(new OrvCore::CDom(dom));
}

COnChangeEngine* COnChangeEngine::Registered(const OrvCore::CDom& dom)
{
    void* engine = nullptr;
    if (!dom.Get(kRegistryKey, engine)) return nullptr;
    return static_cast<COnChangeEngine*>(engine);
}

}  // namespace OrvPluginIm
