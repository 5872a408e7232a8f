// Users of the host from /etc/passwd, /etc/shadow and the group files. The
// header says how each attribute is derived.
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/HostMetadata.h"
#include "core/HostMetadataFiles.h"
#include "core/Log.h"
#include "core/Text.h"
#include "core/TimeUtil.h"

namespace OrvCore {
namespace {

// Milliseconds per day. Shadow dates are counted in days since the epoch.
const long long kDayMillis = 86400000LL;
// chage(1) and the login check treat a maximum age from 10000 days on as "never".
const long long kNeverMaxDays = 10000;
// Marks an unset shadow field. Real values cannot be negative because ShadowDays never returns
// one.
const long long kNotSet = -1;

// A shadow day field: empty, negative or malformed means not set.
long long ShadowDays(const std::string& field)
{
    unsigned long long value = 0;
    // Values above 0x7fffffff also count as unset. This keeps sums such as lastChange + maxDays +
    // inactiveDays small in a long long.
    if (!Hmd::ParseDecimal(field, value) || value > 0x7fffffffULL) return kNotSet;
    return static_cast<long long>(value);
}

// Unset fields become empty attribute values rather than "-1".
wxString DaysText(long long days)
{
    return days == kNotSet ? wxString() : toString(days);
}

// One parsed /etc/shadow line. Each day field holds days since the epoch, or kNotSet.
struct ShadowEntry
{
    std::string password;
    long long lastChange = kNotSet, minDays = kNotSet, maxDays = kNotSet, warnDays = kNotSet,
              inactiveDays = kNotSet, expire = kNotSet;
};

void AddPasswordFlags(CHostMetaData& record, const std::string& password, bool accountDisabled)
{
    // A leading "!" marks a locked password. "disabled" is set by a leading "*" or by account
    // expiry or inactivity passed in by the caller.
    record.AppendAttribute("lockedOut", toString(!password.empty() && password[0] == '!'));
    record.AppendAttribute("disabled",
                           toString(accountDisabled || (!password.empty() && password[0] == '*')));
}

void AddShadowAttributes(CHostMetaData& record, const ShadowEntry& s, long long today)
{
    // A forced change (lastchg 0) wins over every other rule, as it does at login.
    const bool neverExpires =
        s.lastChange != 0 && (s.lastChange == kNotSet || s.maxDays == kNotSet || s.maxDays >= kNeverMaxDays);
    // For example, lastChange 19000 gives 19000 * 86400000 = 1641600000000 ms.
    record.AppendAttribute("passwordLastChanged",
                           s.lastChange == kNotSet ? wxString() : toString(s.lastChange * kDayMillis));
    record.AppendAttribute("passwordMinDaysBetweenChanges", DaysText(s.minDays));
    record.AppendAttribute("passwordExpiryInDays", DaysText(s.maxDays));
    record.AppendAttribute("passwordWarningDays", DaysText(s.warnDays));
    record.AppendAttribute("passwordExpiredDaysBeforeDisabled", DaysText(s.inactiveDays));
    record.AppendAttribute("passwordNeverExpires", toString(neverExpires));
    // The expiry is "0" for a forced change and empty when the password never expires. Otherwise
    // it is the due day in ms: 19000 + 90 = 19090 days gives 1649376000000.
    wxString expiry;
    if (s.lastChange == 0)
        expiry = "0";
    else if (!neverExpires)
        expiry = toString((s.lastChange + s.maxDays) * kDayMillis);
    record.AppendAttribute("passwordExpiry", expiry);
    // The password counts as expired from the due day itself: with today 19090 and a due day of
    // 19090, it has expired.
    const bool expired = s.lastChange == 0 || (!neverExpires && today >= s.lastChange + s.maxDays);
    record.AppendAttribute("passwordHasExpired", toString(expired));
    // When the minimum age exceeds the maximum, the earliest allowed change would come after
    // expiry.
    const bool cannotChange = s.minDays != kNotSet && s.maxDays != kNotSet && s.minDays > s.maxDays;
    record.AppendAttribute("cannotChangePassword", toString(cannotChange));
    // An expire of 0 is excluded, because otherwise today >= 0 would mark the account expired.
    const bool accountExpired = s.expire != kNotSet && s.expire > 0 && today >= s.expire;
    // Inactive means past the due day plus the grace days. lastChange 0 is excluded because a
    // forced change is already reported as expired above.
    const bool inactive = s.lastChange != kNotSet && s.lastChange > 0 && s.maxDays != kNotSet &&
                          s.inactiveDays != kNotSet && today >= s.lastChange + s.maxDays + s.inactiveDays;
    AddPasswordFlags(record, s.password, accountExpired || inactive);
}

}  // namespace

bool GetHmdUsers(CHostMetaDataQueryResult& result, int detail, const wxString* options)
{
    return GetHmdUsers(result, detail, options, "/");
}

bool GetHmdUsers(CHostMetaDataQueryResult& result, int /*detail*/, const wxString* /*options*/,
                 const wxString& rootDir)
{
    result.Clear();
    std::vector<std::vector<std::string>> lines;
    std::vector<size_t> numbers;
    int error = 0;
    const std::string passwdPath = Hmd::RootPath(rootDir, "/etc/passwd");
    // Without /etc/passwd there are no users, so the query fails.
    if (!Hmd::ReadColonFile(passwdPath, lines, numbers, error)) {
        LogSysError(Hmd::kComponent, "cannot read the users from " + Hmd::Text(passwdPath), error);
        return false;
    }
    std::vector<std::vector<std::string>> passwdLines;
    std::vector<size_t> passwdNumbers;
    // lines and numbers are reused for the shadow read, so the passwd results are moved into their
    // own vectors first.
    passwdLines.swap(lines);
    passwdNumbers.swap(numbers);

    std::unordered_map<std::string, ShadowEntry> shadow;
    const std::string shadowPath = Hmd::RootPath(rootDir, "/etc/shadow");
    if (Hmd::ReadColonFile(shadowPath, lines, numbers, error)) {
        for (const std::vector<std::string>& f : lines) {
            // The first shadow line for a name wins. Later duplicates and lines without a name are
            // skipped.
            if (f.empty() || f[0].empty() || shadow.count(f[0])) continue;
            ShadowEntry entry;
            // Missing trailing fields read as empty, which ShadowDays turns into kNotSet.
            auto field = [&f](size_t i) { return i < f.size() ? f[i] : std::string(); };
            entry.password = field(1);
            entry.lastChange = ShadowDays(field(2));
            entry.minDays = ShadowDays(field(3));
            entry.maxDays = ShadowDays(field(4));
            entry.warnDays = ShadowDays(field(5));
            entry.inactiveDays = ShadowDays(field(6));
            entry.expire = ShadowDays(field(7));
            shadow.emplace(f[0], entry);
        }
    } else {
        Hmd::LogUnreadable(shadowPath, error, "users have no password attributes");
    }

    std::vector<Hmd::GroupEntry> groups;
    if (!Hmd::LoadGroupDatabase(rootDir, groups, error))
        Hmd::LogUnreadable(Hmd::RootPath(rootDir, "/etc/group"), error, "users have no group names");
    std::unordered_map<unsigned long long, std::string> groupNames;
    // emplace keeps the first group name when several groups share a gid.
    for (const Hmd::GroupEntry& group : groups) groupNames.emplace(group.gid, group.name);

    // Today is counted in whole days since the epoch, the same unit as the shadow fields,
    // truncated toward the day's start.
    const long long today = TimeNowMillis() / kDayMillis;
    std::set<std::string> seen;
    for (size_t i = 0; i < passwdLines.size(); ++i) {
        const std::vector<std::string>& f = passwdLines[i];
        unsigned long long uid = 0, gid = 0;
        // A user line needs the seven fields name:password:uid:gid:gecos:home:shell with numeric
        // ids.
        if (f.size() < 7 || f[0].empty() || !Hmd::ParseDecimal(f[2], uid) || !Hmd::ParseDecimal(f[3], gid)) {
            LogWarning(Hmd::kComponent, wxString::Format("%s line %zu is not a user entry; skipped",
                                                         Hmd::Text(passwdPath), passwdNumbers[i]));
            continue;
        }
        // The first line for a name wins, because the name is the record key.
        if (!seen.insert(f[0]).second) {
            LogWarning(Hmd::kComponent,
                       wxString::Format("%s line %zu repeats the user %s; skipped", Hmd::Text(passwdPath),
                                        passwdNumbers[i], Hmd::Text(f[0])));
            continue;
        }
        CHostMetaData record(Hmd::Text(f[0]));
        record.AppendAttribute("user", toString(uid));
        record.AppendAttribute("userFriendly", Hmd::Text(f[0]));
        // The GECOS field is comma-separated, and its first part is taken as the full name.
        record.AppendAttribute("fullName", Hmd::Text(Hmd::Split(f[4], ',')[0]));
        record.AppendAttribute("homeFolder", Hmd::Text(f[5]));
        record.AppendAttribute("logonShell", Hmd::Text(f[6]));
        record.AppendAttribute("group", toString(gid));
        auto primary = groupNames.find(gid);
        record.AppendAttribute("groupFriendly",
                               primary == groupNames.end() ? wxString() : Hmd::Text(primary->second));

        record.AddAttribute("groups");
        // The primary group comes first. The supplementary groups follow in name order from the
        // set, which also drops repeated names.
        if (primary != groupNames.end()) record.AppendAttribute("groups", Hmd::Text(primary->second));
        std::set<std::string> others;
        for (const Hmd::GroupEntry& group : groups)
            if (group.gid != gid && group.members.count(f[0])) others.insert(group.name);
        for (const std::string& name : others) record.AppendAttribute("groups", Hmd::Text(name));

        // A shadow entry gives the full password attributes. Without one, a passwd password field
        // other than "x" still yields the lock flags. With "x" and no shadow entry, no password
        // attributes are added.
        auto entry = shadow.find(f[0]);
        if (entry != shadow.end())
            AddShadowAttributes(record, entry->second, today);
        else if (f[1] != "x")
            AddPasswordFlags(record, f[1], false);
        result.Add(std::move(record));
    }
    return true;
}

}  // namespace OrvCore
