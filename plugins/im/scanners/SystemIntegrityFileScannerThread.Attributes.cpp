// Attribute gathering and recording of the directory and file scanners.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "core/Dom.h"
#include "core/FileUtil.h"
#include "core/Log.h"
#include "core/SqliteStatement.h"
#include "core/Text.h"
#include "plugins/im/db/ImStatus.h"
#include "plugins/im/db/SqlEntitySets.h"
#include "plugins/im/scanners/FileKey.h"
#include "plugins/im/scanners/SystemIntegrityFileScannerThread.h"

namespace OrvPluginIm {

namespace {
const char* const kSource = "plugins/im/SystemIntegrityFileScannerThread";

// A text of ASCII characters, widened in place: wxString::FromAscii went
// through the library's conversion (about 1,800 instructions a value).
wxString AsciiText(const char* text, size_t length)
{
    // Texts of up to 160 characters are widened on the stack. Each byte is cast through unsigned
    // char, so a byte is never sign-extended into a negative wchar_t; only ASCII input gives the
    // same text as its bytes.
    wchar_t wide[160];
    // Longer texts take the library path, so there is no length limit.
    if (length > sizeof(wide) / sizeof(wide[0])) return wxString::FromAscii(text, length);
    for (size_t i = 0; i < length; ++i) wide[i] = static_cast<unsigned char>(text[i]);
    return wxString(wide, length);
}

// The decimal text of a value (a formatting call per value cost more than
// the rest of recording the attribute).
wxString Decimal(long long value)
{
    // 24 bytes hold the longest result: the magnitude of the lowest long long is
    // 9223372036854775808 (19 digits), plus the sign.
    char text[24];
    char* end = text + sizeof(text);
    char* at = end;
    // Digits from the end; the magnitude as unsigned, so the lowest value too.
    unsigned long long magnitude =
        value < 0 ? 0ull - static_cast<unsigned long long>(value) : static_cast<unsigned long long>(value);
    // A do-while loop so that 0 still writes one digit, "0".
    do {
        *--at = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    if (value < 0) *--at = '-';
    return AsciiText(at, static_cast<size_t>(end - at));
}

// The attributes the two scanners record, by the name of their flag column.
enum AttributeCode
{
    // The codes index AttributeNames() and the AttributeIds vector, which EmptyAttributes sizes to
    // AttrCount. AttrNone (0) is what CodeOf answers for an unknown name, and it has no name of
    // its own.
    AttrNone,
    AttrCreated,
    AttrLastAccessed,
    AttrLastModified,
    AttrOwner,
    AttrGroup,
    AttrPermissions,
    AttrSymLinkPath,
    AttrInodeNumber,
    AttrDeviceNumber,
    AttrInodeGeneration,
    AttrSize,
    AttrMd5,
    AttrSha1,
    AttrSha256,
    AttrGrowing,
    AttrShrinking,
    AttrBlocksAllocated,
    AttrCount
};

// The flag column names by code (empty for AttrNone), made once.
const std::vector<wxString>& AttributeNames()
{
    // Built once from a file set object, whose flag columns include the directory ones, so both
    // scanners share one table.
    static const std::vector<wxString> names = [] {
        const CSqlFileEntitySet c;
        std::vector<wxString> n(AttrCount);
        n[AttrCreated] = c.GetAttributeName(&c.m_monitorCreated);
        n[AttrLastAccessed] = c.GetAttributeName(&c.m_monitorLastAccessed);
        n[AttrLastModified] = c.GetAttributeName(&c.m_monitorLastModified);
        n[AttrOwner] = c.GetAttributeName(&c.m_monitorOwner);
        n[AttrGroup] = c.GetAttributeName(&c.m_monitorGroup);
        n[AttrPermissions] = c.GetAttributeName(&c.m_monitorPermissions);
        n[AttrSymLinkPath] = c.GetAttributeName(&c.m_monitorSymLinkPath);
        n[AttrInodeNumber] = c.GetAttributeName(&c.m_monitorInodeNumber);
        n[AttrDeviceNumber] = c.GetAttributeName(&c.m_monitorDeviceNumber);
        n[AttrInodeGeneration] = c.GetAttributeName(&c.m_monitorInodeGenerationNumber);
        n[AttrSize] = c.GetAttributeName(&c.m_monitorSize);
        n[AttrMd5] = c.GetAttributeName(&c.m_monitorMd5);
        n[AttrSha1] = c.GetAttributeName(&c.m_monitorSha1);
        n[AttrSha256] = c.GetAttributeName(&c.m_monitorSha256);
        n[AttrGrowing] = c.GetAttributeName(&c.m_monitorGrowing);
        n[AttrShrinking] = c.GetAttributeName(&c.m_monitorShrinking);
        n[AttrBlocksAllocated] = c.GetAttributeName(&c.m_monitorBlocksAllocated);
        return n;
    }();
    return names;
}

// The codes in the order of their names: attributes are recorded in that order.
const std::vector<int>& CodesByName()
{
    // Recording follows this order, the order of the column names under wxString's operator<, not
    // the order of the codes.
    static const std::vector<int> codes = [] {
        std::vector<int> c;
        for (int code = AttrNone + 1; code < AttrCount; ++code) c.push_back(code);
        std::sort(c.begin(), c.end(), [](int a, int b) { return AttributeNames()[a] < AttributeNames()[b]; });
        return c;
    }();
    return codes;
}

// The code of a flag column's name. Made once: looking the names up in the
// set objects (a linear search each) for every attribute of every file cost
// more than writing the attribute. The names gathering passes are those of
// AttributeNames() itself, found by address.
AttributeCode CodeOf(const wxString& name)
{
    const std::vector<wxString>& names = AttributeNames();
    // Fast path: a reference that points into the names vector itself gives its code by pointer
    // subtraction. RecordGatheredAttributes passes exactly such references, so recording needs no
    // lookup.
    if (&name >= names.data() && &name < names.data() + names.size())
        return static_cast<AttributeCode>(&name - names.data());
    // Names from elsewhere, such as GetAttributeName in PlanOf or a caller's own string, are found
    // in this map, built once. An unknown name gives AttrNone.
    static const std::map<wxString, AttributeCode> codes = [] {
        std::map<wxString, AttributeCode> c;
        for (int code = AttrNone + 1; code < AttrCount; ++code)
            c.emplace(AttributeNames()[code], static_cast<AttributeCode>(code));
        return c;
    }();
    auto it = codes.find(name);
    return it == codes.end() ? AttrNone : it->second;
}
}  // namespace

// ---- directory scanner

void CDirectoryIntegrityScanThread::ClearEntityAttributeData()
{
    // Every per-entity value is reset before each key. A key whose status or link read fails must
    // not be recorded with the values of the key gathered before it.
    m_created = m_lastAccessed = m_lastModified = 0;
    m_ownerValue.clear();
    m_ownerFriendly.clear();
    m_groupValue.clear();
    m_groupFriendly.clear();
    m_permissionsValue.clear();
    m_permissionsFriendly.clear();
    std::memset(&m_status, 0, sizeof(m_status));
    // -1 marks "no status"; the inode, device, size, growth and block attributes are only written
    // when this is 0.
    m_statusResult = -1;
    m_statusError = 0;
    m_linkTarget.clear();
    CIntegrityScanThread::ClearEntityAttributeData();
}

// Fills the three times and m_status in one call; its last argument is false, so links are not
// followed. The size it reports is not kept: the file scanner takes st_size from m_status.
bool CDirectoryIntegrityScanThread::QueryStatus(const std::string& rawPath)
{
    unsigned long long size = 0;
    if (!OrvCore::GetFileTimestamps(rawPath.c_str(), &m_lastAccessed, &m_lastModified, &m_created, &size,
                                    &m_status, false)) {
        // errno is saved at once, before anything else can overwrite it. The times are zeroed so
        // that RecordAttribute's non-zero tests skip them.
        m_statusError = errno;
        m_statusResult = -1;
        m_created = m_lastAccessed = m_lastModified = 0;
        return false;
    }
    m_statusResult = 0;
    return true;
}

// Every uid, gid and mode is turned into text once per scanner and cached. A failed name lookup is
// cached too, with an empty friendly name, so it is not retried for the next file.
void CDirectoryIntegrityScanThread::FillSecurityInfo()
{
    // Texts by id and mode, made once per scanner (a name lookup per file
    // would read the account databases for every file).
    auto user = m_userNames.find(m_status.st_uid);
    if (user == m_userNames.end()) {
        SecurityText text;
        // The value is the decimal id, for example "0" for uid 0; the friendly name is set only
        // when the lookup succeeds.
        text.value = Decimal(m_status.st_uid);
        wxString name;
        if (OrvCore::CDom::LookupUserId(text.value, name)) text.friendly = name;
        user = m_userNames.emplace(m_status.st_uid, text).first;
    }
    m_ownerValue = user->second.value;
    m_ownerFriendly = user->second.friendly;
    auto group = m_groupNames.find(m_status.st_gid);
    if (group == m_groupNames.end()) {
        SecurityText text;
        text.value = Decimal(m_status.st_gid);
        wxString name;
        if (OrvCore::CDom::LookupGroupId(text.value, name)) text.friendly = name;
        group = m_groupNames.emplace(m_status.st_gid, text).first;
    }
    m_groupValue = group->second.value;
    m_groupFriendly = group->second.friendly;
    // Keyed by the whole st_mode, type bits included, while the value keeps only 07777. Mode
    // 0100644 gives "0644", and 0104755 gives "4755".
    auto permissions = m_permissionTexts.find(m_status.st_mode);
    if (permissions == m_permissionTexts.end()) {
        SecurityText text;
        char octal[16];
        std::snprintf(octal, sizeof(octal), "%04o", static_cast<unsigned int>(m_status.st_mode & 07777));
        text.value = AsciiText(octal, std::strlen(octal));
        text.friendly = OrvCore::PermissionsToText(m_status.st_mode);
        permissions = m_permissionTexts.emplace(m_status.st_mode, text).first;
    }
    m_permissionsValue = permissions->second.value;
    m_permissionsFriendly = permissions->second.friendly;
}

void CDirectoryIntegrityScanThread::ReadLinkTarget(const std::string& rawPath)
{
    // Cleared first, so a failed read leaves the target empty and AttrSymLinkPath is skipped.
    m_linkTarget.clear();
    std::string target;
    int error = 0;
    if (!CDirectoryWalk::ReadLinkTarget(rawPath, target, error)) {
        OrvCore::LogWarning(GetTraceMask(), wxString::Format("readlink(%s): %s", CFileKey::RawToKey(rawPath),
                                                             wxString::FromUTF8(std::strerror(error))));
        return;
    }
    // The key form: the exact target, whatever its bytes.
    m_linkTarget = CFileKey::RawToKey(target);
}

void CDirectoryIntegrityScanThread::DropEntity(const wxString& key, EntityInfoList& entities)
{
    // After this the caller returns without recording anything. Deleting the new rows leaves
    // post-processing to report the key as deleted.
    OrvCore::LogInfo(GetTraceMask(), wxString::Format("%s %s is gone since it was matched; not recorded",
                                                      GetEntityType(), key));
    for (EntityInfo& info : entities) DeleteEntityVersion(info.entity->m_entityId);
    entities.clear();
}

// First pass: each set's plan adds its entity id to the code sets of the directory attributes it
// wants, and ORs together whether any set needs security texts or the link target. Entries without
// a set are skipped.
bool CDirectoryIntegrityScanThread::PrepareEntity(const wxString& key, EntityInfoList& entities,
                                                  AttributeIds& attributes)
{
    ORV_TRACE(GetTraceMask(), kSource, "Gathering attributes for %s '%s' which appears in %u entity sets",
              GetEntityType(), key, static_cast<unsigned>(entities.size()));
    bool wantSecurity = false, wantLink = false;
    for (const EntityInfo& info : entities) {
        const CSqlDirectoryEntitySet* set = static_cast<const CSqlDirectoryEntitySet*>(info.set);
        if (!set) continue;
        const SetPlan& plan = PlanOf(*set);
        const long long id = info.entity->m_entityId;
        for (int code : plan.directoryAttributes) attributes[code].insert(id);
        wantSecurity = wantSecurity || plan.wantSecurity;
        wantLink = wantLink || plan.wantLink;
    }
    // m_attributes is not touched by the clear, so the ids gathered above survive it.
    ClearEntityAttributeData();
    // KeyToRaw gives back the exact bytes, so a name with escapes queries the file it was matched
    // as.
    const std::string raw = CFileKey::KeyToRaw(key);
    // The status is always read: it tells whether the entry still exists.
    if (!QueryStatus(raw)) {
        // Only a missing entry, or a path component that is no longer a directory, counts as gone.
        if (m_statusError == ENOENT || m_statusError == ENOTDIR) {
            DropEntity(key, entities);
            return false;
        }
        OrvCore::LogWarning(GetTraceMask(),
                            wxString::Format("Unable to query the status of %s: %s", key,
                                             wxString::FromUTF8(std::strerror(m_statusError))));
        // Other errors, such as EACCES, keep the versions. The times are zero and the status
        // result is -1, and security is not filled, so only values that need none of these can be
        // written.
        return true;  // recorded with what can be read
    }
    // The walk gives directories (and links to them) to the directory
    // scanner and everything else to the file scanner. A key of the other
    // kind (a directory's change that the journal gave to the file sets, so
    // that its rename carries the files below it; an entry replaced by one of
    // the other kind since it was matched) is not recorded by this scanner.
    bool leadsToDirectory = S_ISDIR(m_status.st_mode);
    // A link is followed with stat only to classify it. A dangling link, or a failed stat, counts
    // as no directory.
    if (!leadsToDirectory && S_ISLNK(m_status.st_mode)) {
        struct stat target;
        leadsToDirectory = ::stat(raw.c_str(), &target) == 0 && S_ISDIR(target.st_mode);
    }
    // The walk hands a key to the scanner of its kind through the virtual Want* methods. For this
    // class a non-directory is dropped; the file scanner is chosen by what it wants.
    if (leadsToDirectory ? !WantDirectories() : !WantFiles()) {
        ORV_TRACE(GetTraceMask(), kSource, "%s '%s' is %s: not recorded by this scanner", GetEntityType(), key,
                  leadsToDirectory ? "a directory" : "no directory");
        // Like DropEntity, but with only a trace line, since the entry still exists.
        for (EntityInfo& info : entities) DeleteEntityVersion(info.entity->m_entityId);
        entities.clear();
        return false;
    }
    // Security texts and the link target are read only when some set asks for them. The link
    // target is read only when the entry itself is a link.
    if (wantSecurity) FillSecurityInfo();
    if (wantLink && S_ISLNK(m_status.st_mode)) ReadLinkTarget(raw);
    return true;
}

// The plan is cached by set id: operator[] creates an empty pointer on the first call, and later
// calls return the same plan. The flags are therefore read once per set for the scanner's life.
const CDirectoryIntegrityScanThread::SetPlan& CDirectoryIntegrityScanThread::PlanOf(
    const CSqlDirectoryEntitySet& set)
{
    std::unique_ptr<SetPlan>& plan = m_setPlans[set.m_entitySetId];
    if (plan) return *plan;
    plan.reset(new SetPlan);
    // GetAttributeName maps a member's address to its column name. CodeOf then finds that name
    // through its map, because the string is not one of AttributeNames().
    const bool* const directoryFlags[] = {
        &set.m_monitorPermissions,  &set.m_monitorCreated,     &set.m_monitorLastModified,
        &set.m_monitorLastAccessed, &set.m_monitorOwner,       &set.m_monitorGroup,
        &set.m_monitorSymLinkPath,  &set.m_monitorInodeNumber, &set.m_monitorInodeGenerationNumber,
        &set.m_monitorDeviceNumber};
    for (const bool* flag : directoryFlags)
        if (*flag) plan->directoryAttributes.push_back(CodeOf(set.GetAttributeName(flag)));
    plan->wantSecurity = set.m_monitorPermissions || set.m_monitorOwner || set.m_monitorGroup;
    plan->wantLink = set.m_monitorSymLinkPath;
    // Only file sets fill the file part. A directory set leaves fileAttributes empty and every
    // digest flag false.
    if (const CSqlFileEntitySet* file = dynamic_cast<const CSqlFileEntitySet*>(&set)) {
        const bool fips = CContentHasher::FipsEnabled();
        const bool* const fileFlags[] = {&file->m_monitorSize,
                                         &file->m_monitorSha1,
                                         &file->m_monitorSha256,
                                         &file->m_monitorMd5,
                                         &file->m_monitorBlocksAllocated,
                                         &file->m_monitorGrowing,
                                         &file->m_monitorShrinking};
        for (const bool* flag : fileFlags) {
            // In FIPS mode MD5 is neither recorded nor computed, whatever the set's flag.
            if (flag == &file->m_monitorMd5 && fips) continue;  // never asked for in FIPS mode
            if (*flag) plan->fileAttributes.push_back(CodeOf(file->GetAttributeName(flag)));
        }
        plan->md5 = file->m_monitorMd5 && !fips;
        plan->sha1 = file->m_monitorSha1;
        plan->sha256 = file->m_monitorSha256;
        plan->growth = file->m_monitorGrowing || file->m_monitorShrinking;
        plan->followLinks = file->m_followLinks;
    }
    return *plan;
}

CDirectoryIntegrityScanThread::AttributeIds& CDirectoryIntegrityScanThread::EmptyAttributes()
{
    // The sets are kept between keys: building them for every key cost more
    // allocations than the key's own rows.
    m_attributes.resize(AttrCount);
    for (OrvCore::Int64Set& ids : m_attributes) ids.clear();
    return m_attributes;
}

void CDirectoryIntegrityScanThread::RecordGatheredAttributes(const wxString& key,
                                                             const AttributeIds& attributes)
{
    // Opens the transaction if needed before the first write of the key. Codes that no version
    // wants are skipped.
    BeginTransactionIfNeeded();
    for (int code : CodesByName())
        if (!attributes[code].empty()) RecordAttribute(key, AttributeNames()[code], attributes[code]);
}

void CDirectoryIntegrityScanThread::GatherAttributes(const wxString& key, EntityInfoList& entities)
{
    AttributeIds& attributes = EmptyAttributes();
    if (!PrepareEntity(key, entities, attributes)) return;
    RecordGatheredAttributes(key, attributes);
}

void CDirectoryIntegrityScanThread::RecordAttribute(const wxString& key, const wxString& name,
                                                    const OrvCore::Int64Set& entityIds)
{
    (void)key;
    // Each attribute is written only when a value was obtained: non-zero times, non-empty texts,
    // and inode or device only after a successful status. Unknown names and the inode generation
    // fall through to default.
    switch (CodeOf(name)) {
        case AttrCreated:
            if (m_created != 0) WriteAttribute(name, Decimal(m_created), wxString(), entityIds);
            break;
        case AttrLastAccessed:
            if (m_lastAccessed != 0) WriteAttribute(name, Decimal(m_lastAccessed), wxString(), entityIds);
            break;
        case AttrLastModified:
            if (m_lastModified != 0) WriteAttribute(name, Decimal(m_lastModified), wxString(), entityIds);
            break;
        case AttrOwner:
            if (!m_ownerValue.empty()) WriteAttribute(name, m_ownerValue, m_ownerFriendly, entityIds);
            break;
        case AttrGroup:
            if (!m_groupValue.empty()) WriteAttribute(name, m_groupValue, m_groupFriendly, entityIds);
            break;
        case AttrPermissions:
            if (!m_permissionsValue.empty())
                WriteAttribute(name, m_permissionsValue, m_permissionsFriendly, entityIds);
            break;
        case AttrSymLinkPath:
            if (!m_linkTarget.empty()) WriteAttribute(name, m_linkTarget, wxString(), entityIds);
            break;
        case AttrInodeNumber:
            if (m_statusResult == 0 && m_status.st_ino != 0)
                WriteAttribute(name, Decimal(static_cast<long long>(m_status.st_ino)), wxString(), entityIds);
            break;
        case AttrDeviceNumber:
            if (m_statusResult == 0 && m_status.st_dev != 0)
                WriteAttribute(name, Decimal(static_cast<long long>(m_status.st_dev)), wxString(), entityIds);
            break;
        default:
            // monitorInodeGenerationNumber: no value on this platform.
            break;
    }
}

// ---- file scanner

void CFileIntegrityScanThread::ClearEntityAttributeData()
{
    // -1 means no earlier size is known; the growth attributes then record true.
    m_size = 0;
    m_previousSize = -1;
    CDirectoryIntegrityScanThread::ClearEntityAttributeData();
}

bool CFileIntegrityScanThread::HashFile(const std::string& rawPath, bool md5, bool sha1, bool sha256,
                                        bool followLinks)
{
    // One hasher per combination of digests and link following, keyed by a 4-bit mask. For
    // example, MD5 and SHA-256 while following links give 1|4|8 = 13.
    const int mask = (md5 ? 1 : 0) | (sha1 ? 2 : 0) | (sha256 ? 4 : 0) | (followLinks ? 8 : 0);
    std::unique_ptr<CContentHasher>& hasher = m_hashers[mask];
    if (!hasher) {
        hasher.reset(new CContentHasher);
        std::vector<std::string> names;
        if (md5) names.push_back("md5");
        if (sha1) names.push_back("sha1");
        if (sha256) names.push_back("sha256");
        std::string error;
        // A failed Init is logged, but the hasher is kept and used. Its options, including the
        // poll timeout, are fixed when the hasher is made.
        if (!hasher->Init(names, error))
            OrvCore::LogError(GetTraceMask(), wxString::Format("Content digests unavailable: %s", error));
        CContentHasher::Options options;
        options.followLinks = followLinks;
        options.pollTimeoutMs = m_pollTimeoutMs;
        hasher->SetOptions(options);
    }
    // A file rewritten while it is read is read again (twice at most); the
    // digests then describe the last complete read, or what was read.
    HashResult result;
    // At most three reads: only the Changed outcome retries, and every other outcome ends the
    // loop.
    for (int attempt = 0; attempt < 3; ++attempt) {
        result = hasher->Hash(rawPath);
        if (result.outcome != HashOutcome::Changed) break;
    }
    return ApplyHashResult(CFileKey::RawToKey(rawPath), result);
}

bool CFileIntegrityScanThread::ApplyHashResult(const wxString& key, const HashResult& result)
{
    // Only Gone returns false, which sends the caller to KeepWithoutDigest. NotRegular and read
    // errors return true and store no digests.
    switch (result.outcome) {
        case HashOutcome::Ok:
        case HashOutcome::Changed:
            if (result.outcome == HashOutcome::Changed)
                OrvCore::LogInfo(GetTraceMask(), wxString::Format("%s changed while it was read", key));
            m_md5.assign(result.md5.begin(), result.md5.end());
            m_sha1.assign(result.sha1.begin(), result.sha1.end());
            m_sha256.assign(result.sha256.begin(), result.sha256.end());
            // Ok and Changed also keep the number of bytes read, beside the digests.
            m_contentSize = result.bytesRead;
            m_hasContentSize = true;
            return true;
        case HashOutcome::Gone:
            return false;
        case HashOutcome::NotRegular:
            ORV_TRACE(GetTraceMask(), kSource, "%s is not a regular file: not read", key);
            return true;
        default:
            OrvCore::LogWarning(
                GetTraceMask(),
                wxString::Format("Unable to read %s (%s): %s", key, HashOutcomeName(result.outcome),
                                 wxString::FromUTF8(std::strerror(result.error))));
            return true;
    }
}

// Returns false only when lstat reports the entry itself gone (ENOENT or ENOTDIR). A dangling
// link, or a failed lstat for another reason, keeps the versions without a digest.
bool CFileIntegrityScanThread::KeepWithoutDigest(const wxString& key, bool link)
{
    // The content was not found, but only the entry itself being gone means
    // gone: a link whose target does not exist is still an entry the rule
    // covers, recorded with its own attributes and no digest.
    struct stat entry;
    if (lstat(CFileKey::KeyToRaw(key).c_str(), &entry) != 0) {
        const int error = errno;
        if (error == ENOENT || error == ENOTDIR) return false;
        OrvCore::LogWarning(GetTraceMask(), wxString::Format("Unable to query the status of %s: %s", key,
                                                             wxString::FromUTF8(std::strerror(error))));
        return true;
    }
    if (link && S_ISLNK(entry.st_mode))
        ORV_TRACE(GetTraceMask(), kSource, "The target of %s does not exist: no digest", key);
    else
        OrvCore::LogInfo(GetTraceMask(), wxString::Format("%s changed while it was read: no digest", key));
    return true;
}

// Digest wishes are split by whether each set follows links, because for a link a following set
// wants the target's content. A set that does not follow links gets no digest for a link.
void CFileIntegrityScanThread::GatherAttributes(const wxString& key, EntityInfoList& entities)
{
    AttributeIds& attributes = EmptyAttributes();
    bool followMd5 = false, followSha1 = false, followSha256 = false;
    bool plainMd5 = false, plainSha1 = false, plainSha256 = false;
    bool wantGrowth = false;
    for (const EntityInfo& info : entities) {
        const CSqlFileEntitySet* set = static_cast<const CSqlFileEntitySet*>(info.set);
        if (!set) continue;
        ORV_TRACE(GetTraceMask(), kSource, "Gathering Attributes for EntityId: %lld EntitySetId: %lld",
                  info.entity->m_entityId, info.entity->m_entitySetId);
        const SetPlan& plan = PlanOf(*set);
        const long long id = info.entity->m_entityId;
        for (int code : plan.fileAttributes) attributes[code].insert(id);
        wantGrowth = wantGrowth || plan.growth;
        (plan.followLinks ? followMd5 : plainMd5) |= plan.md5;
        (plan.followLinks ? followSha1 : plainSha1) |= plan.sha1;
        (plan.followLinks ? followSha256 : plainSha256) |= plan.sha256;
    }
    if (!PrepareEntity(key, entities, attributes)) return;
    if (m_statusResult == 0) {
        m_size = static_cast<unsigned long long>(m_status.st_size);
        const bool link = S_ISLNK(m_status.st_mode);
        const bool following = followMd5 || followSha1 || followSha256;
        const bool plain = plainMd5 || plainSha1 || plainSha256;
        // Hashing happens when some set follows links, or when some non-following set wants
        // digests and the entry is not a link.
        if (following || (plain && !link)) {
            // For a link, only the following sets' digests are computed. A link with a following
            // set wanting SHA-1 and a plain set wanting MD5 gets SHA-1 only. A regular file with
            // the same sets gets both, read without following, since HashFile follows only for
            // links.
            const bool onlyFollowing = link && following;
            const bool md5 = followMd5 || (!onlyFollowing && plainMd5);
            const bool sha1 = followSha1 || (!onlyFollowing && plainSha1);
            const bool sha256 = followSha256 || (!onlyFollowing && plainSha256);
            HashResult ahead;
            const int mask = (md5 ? 1 : 0) | (sha1 ? 2 : 0) | (sha256 ? 4 : 0);
            // A result hashed ahead is used only for non-links, when TakeHashedAhead hands one
            // over for this key and mask; otherwise the file is hashed here.
            const bool hashed = !link && TakeHashedAhead(key, mask, ahead)
                                    ? ApplyHashResult(key, ahead)
                                    : HashFile(CFileKey::KeyToRaw(key), md5, sha1, sha256, link);
            // A hash that found nothing is kept unless lstat shows the entry itself gone; then the
            // key is dropped like a vanished one.
            if (!hashed && !KeepWithoutDigest(key, link)) {
                DropEntity(key, entities);
                return;
            }
        }
    }
    // The earlier size is looked up only when growth is wanted and the scan is not a baseline;
    // otherwise it stays -1.
    if (wantGrowth && m_scanType != ScanBaseline) m_previousSize = LookUpPreviousSize(key);
    RecordGatheredAttributes(key, attributes);
}

void CFileIntegrityScanThread::RecordAttribute(const wxString& key, const wxString& name,
                                               const OrvCore::Int64Set& entityIds)
{
    auto hex = [](const std::string& digest) {
        const std::string text = HexText(digest);
        return AsciiText(text.data(), text.size());
    };
    switch (CodeOf(name)) {
        case AttrSize:
            // Written whenever the status was read, including a size of 0.
            if (m_statusResult == 0)
                WriteAttribute(name, Decimal(static_cast<long long>(m_size)), wxString(), entityIds);
            break;
        case AttrMd5:
            if (!m_md5.empty()) WriteAttribute(name, hex(m_md5), wxString(), entityIds);
            break;
        case AttrSha1:
            if (!m_sha1.empty()) WriteAttribute(name, hex(m_sha1), wxString(), entityIds);
            break;
        case AttrSha256:
            if (!m_sha256.empty()) WriteAttribute(name, hex(m_sha256), wxString(), entityIds);
            break;
        case AttrGrowing:
        case AttrShrinking: {
            // Without a status, neither growth attribute is written.
            if (m_statusResult != 0) return;
            const long long size = static_cast<long long>(m_size);
            const bool growing = CodeOf(name) == AttrGrowing;
            // With no earlier size both flags are true. Earlier 100 and now 120 give growing true
            // and shrinking false. Now 100 gives both true.
            const bool value =
                m_previousSize < 0 || (growing ? size >= m_previousSize : size <= m_previousSize);
            // The size goes along as the internal value, which LookUpPreviousSize reads back on a
            // later scan.
            WriteAttribute(name, OrvCore::toString(value), wxString(), entityIds, Decimal(size));
            break;
        }
        case AttrBlocksAllocated:
            if (m_statusResult == 0 && m_status.st_blocks != 0)
                WriteAttribute(name, Decimal(static_cast<long long>(m_status.st_blocks)), wxString(),
                               entityIds);
            break;
        default:
            CDirectoryIntegrityScanThread::RecordAttribute(key, name, entityIds);
            break;
    }
}

// ---- growth tracking

bool CFileIntegrityScanThread::OnThreadStartup()
{
    // The base starts first. Then two statements are prepared once per thread: one reads the
    // current Size, Growing or Shrinking row of a key from versions older than this scan, and one
    // rewrites the internal value of an attribute row.
    if (!CDirectoryIntegrityScanThread::OnThreadStartup()) return false;
    const CSqlEntityAttribute ea;
    const CSqlAttribute a;
    const CSqlFileEntitySet columns;
    const wxString size = TrimAttributeName(columns.GetAttributeName(&columns.m_monitorSize)),
                   growing = TrimAttributeName(columns.GetAttributeName(&columns.m_monitorGrowing)),
                   shrinking = TrimAttributeName(columns.GetAttributeName(&columns.m_monitorShrinking));
    try {
        wxSQLite3Database& db = GetConnection()->Db();
        m_previousSizeStatement.reset(new wxSQLite3Statement(db.PrepareStatement(wxString::Format(
            "SELECT [%s],[%s] FROM [%s] WHERE [%s]<?1 AND [%s]=?2 AND [%s]=?3 AND [%s] IN ('%s','%s','%s') "
            "AND ([%s]=0 OR [%s] ISNULL) LIMIT 1;",
            ea.GetAttributeName(&ea.m_value), ea.GetAttributeName(&ea.m_internalValue),
            CSqlEntityAttributes::ElementName(), ea.GetAttributeName(&ea.m_entityId),
            ea.GetAttributeName(&ea.m_entityType), ea.GetAttributeName(&ea.m_keyCanonical),
            ea.GetAttributeName(&ea.m_name), size, growing, shrinking,
            ea.GetAttributeName(&ea.m_supercededBy), ea.GetAttributeName(&ea.m_supercededBy)))));
        m_growthUpdateStatement.reset(new wxSQLite3Statement(db.PrepareStatement(
            wxString::Format("UPDATE [%s] SET [%s]=?1 WHERE [%s]=?2 AND [%s]=?3;",
                             CSqlAttributes::ElementName(), a.GetAttributeName(&a.m_internalValue),
                             a.GetAttributeName(&a.m_entityId), a.GetAttributeName(&a.m_name)))));
    } catch (const wxSQLite3Exception& e) {
        // A statement that cannot be prepared fails startup, after an agent event.
        GetDom().DoAgentEventWriteAndLog(kImEventDatabaseError, OrvCore::LogLevel::Error,
                                         "%s scanner preparing its statements: %s", GetEntityType(),
                                         e.GetMessage());
        return false;
    }
    return true;
}

int CFileIntegrityScanThread::OnExit()
{
    ORV_TRACE(GetTraceMask(), kSource, "CFileIntegrityScanThread::OnExit() %lld", GetThreadCpuMillis());
    // The hash-ahead pool is stopped first, and the statements are finalized before the base's
    // exit runs.
    StopHashAhead();
    if (m_previousSizeStatement) m_previousSizeStatement->Finalize();
    if (m_growthUpdateStatement) m_growthUpdateStatement->Finalize();
    m_previousSizeStatement.reset();
    m_growthUpdateStatement.reset();
    return CDirectoryIntegrityScanThread::OnExit();
}

long long CFileIntegrityScanThread::LookUpPreviousSize(const wxString& key)
{
    // Without the statement there is no earlier size, so growth records true.
    if (!m_previousSizeStatement) return -1;
    OrvCore::CSqliteStatementUse use(*m_previousSizeStatement);
    // Only rows of entities below the highest id at the start of the scan count, that is, rows
    // from earlier scans.
    use->Bind(1, wxLongLong(m_highestEntityIdAtStartOfScan));
    use->Bind(2, GetEntityType());
    use->Bind(3, key);
    wxSQLite3ResultSet row = use->ExecuteQuery();
    if (!row.NextRow()) return -1;
    long long size = -1;
    // The internal value is preferred, falling back to the value. An internal "4096" gives 4096,
    // while an empty or non-numeric text gives -1.
    const wxString text = !row.IsNull(1) ? row.GetString(1) : !row.IsNull(0) ? row.GetString(0) : wxString();
    if (text.empty() || !text.ToLongLong(&size)) return -1;
    return size;
}

// When a version is kept unchanged, its Growing and Shrinking rows get the current size as
// internal value. The next scan then compares against this size rather than an older one: earlier
// 100 and now 150 store "150".
void CFileIntegrityScanThread::OnEntityUnchanged(CSqlEntity& old, const CSqlEntity& fresh)
{
    (void)fresh;
    // Nothing to update without the statement, without an earlier size or status, or when the size
    // is the same.
    if (!m_growthUpdateStatement || m_previousSize < 0 || m_statusResult != 0) return;
    const long long size = static_cast<long long>(m_size);
    if (size == m_previousSize) return;
    const CSqlFileEntitySet columns;
    // One update per flag, each naming the row by entity id and trimmed column name.
    for (const bool* flag : {&columns.m_monitorGrowing, &columns.m_monitorShrinking}) {
        OrvCore::CSqliteStatementUse use(*m_growthUpdateStatement);
        use->Bind(1, Decimal(size));
        use->Bind(2, wxLongLong(old.m_entityId));
        use->Bind(3, TrimAttributeName(columns.GetAttributeName(flag)));
        use->ExecuteUpdate();
    }
}

}  // namespace OrvPluginIm
