// CDirectoryIntegrityScanThread and CFileIntegrityScanThread: construction,
// their set rows, and their registration as the scanners of "Directory" and
// "File" in the entity-type table.
#include "plugins/im/scanners/SystemIntegrityDirectoryScannerThread.h"

#include "core/Text.h"
#include "plugins/im/db/SqlEntitySets.h"
#include "plugins/im/model/EntityTypes.h"
#include "plugins/im/scanners/SystemIntegrityFileScannerThread.h"

namespace OrvPluginIm {

CDirectoryIntegrityScanThread::CDirectoryIntegrityScanThread(const OrvCore::CDom& dom)
    : CIntegrityScanThread(dom)
{
}

CSqlEntitySet* CDirectoryIntegrityScanThread::CreateEntitySetObject() const
{
    return new CSqlDirectoryEntitySet;
}

CFileIntegrityScanThread::CFileIntegrityScanThread(const OrvCore::CDom& dom)
    : CDirectoryIntegrityScanThread(dom)
{
}

CSqlEntitySet* CFileIntegrityScanThread::CreateEntitySetObject() const
{
    return new CSqlFileEntitySet;
}

bool CFileIntegrityScanThread::FeaturesRequireFileOpen(const CSqlIncludeExcludeFeatures& features) const
{
    for (const OrvCore::XMLObject* child : features.Children())
        if (static_cast<const CSqlIncludeExcludeFeature&>(*child).m_name.CmpNoCase(wxT("executable")) == 0)
            return true;
    return false;
}

namespace {

CIntegrityScanThread* NewDirectoryScanner(const OrvCore::CDom& dom)
{
    return new CDirectoryIntegrityScanThread(dom);
}

CIntegrityScanThread* NewFileScanner(const OrvCore::CDom& dom)
{
    return new CFileIntegrityScanThread(dom);
}

// Fills the scanner slots of the entity-type table while the library loads.
const bool s_registered = [] {
    if (CEntityType* type = EntityTypeSlots(CSqlDirectoryEntitySet::EntityType()))
        type->createScanner = &NewDirectoryScanner;
    if (CEntityType* type = EntityTypeSlots(CSqlFileEntitySet::EntityType()))
        type->createScanner = &NewFileScanner;
    return true;
}();

}  // namespace

}  // namespace OrvPluginIm
