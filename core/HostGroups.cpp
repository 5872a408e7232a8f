// Groups of the host from /etc/group and /etc/gshadow. The header says how
// each attribute is derived.
#include <string>
#include <vector>

#include "core/HostMetadata.h"
#include "core/HostMetadataFiles.h"
#include "core/Log.h"
#include "core/Text.h"

namespace OrvCore {

bool GetHmdGroups(CHostMetaDataQueryResult& result, int detail, const wxString* options)
{
    // Reads the host's own files by passing "/" as the root.
    return GetHmdGroups(result, detail, options, "/");
}

bool GetHmdGroups(CHostMetaDataQueryResult& result, int /*detail*/, const wxString* /*options*/,
                  const wxString& rootDir)
{
    // Clearing the result first means a failed read leaves it empty rather than holding a previous
    // query's records.
    result.Clear();
    std::vector<Hmd::GroupEntry> groups;
    int error = 0;
    // Only an unreadable /etc/group fails the query; a missing /etc/gshadow is handled inside
    // LoadGroupDatabase.
    if (!Hmd::LoadGroupDatabase(rootDir, groups, error)) {
        LogSysError(Hmd::kComponent,
                    "cannot read the groups from " + Hmd::Text(Hmd::RootPath(rootDir, "/etc/group")), error);
        return false;
    }
    // Records follow the order in which groups first appear in /etc/group, since LoadGroupDatabase
    // skips repeated names.
    for (const Hmd::GroupEntry& group : groups) {
        CHostMetaData record(Hmd::Text(group.name));
        record.AppendAttribute("group", toString(group.gid));
        record.AppendAttribute("groupFriendly", Hmd::Text(group.name));
        // Adding the attribute first keeps an empty "members" list on a group without members; the
        // values come from a std::set, so they are unique and in ascending byte order.
        record.AddAttribute("members");
        for (const std::string& member : group.members) record.AppendAttribute("members", Hmd::Text(member));
        result.Add(std::move(record));
    }
    return true;
}

}  // namespace OrvCore
