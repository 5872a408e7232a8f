// Host metadata queries of the agent core: the users, groups, running
// processes, listening ports and installed packages of this Linux host, each
// listed at once as records of named text attributes.
//
// A query fills a CHostMetaDataQueryResult that the caller owns; the records
// are plain values (copyable, no pointers into the host). The queries keep no
// state and may run on any thread at the same time. Each reads the system's own
// files below a root directory ("/" by default; tests pass a fixture tree),
// never runs a program, and only enumerates: matching records against rules is
// the caller's business.
//
// Errors: a query returns false, with an error logged and the result empty,
// only when its primary source cannot be read at all (no /etc/passwd, no
// /proc): the caller must then not take the empty result for "everything was
// removed". A secondary source that cannot be read (no /etc/shadow, no
// /etc/gshadow, a process that ended while it was read, no dpkg database) gives
// fewer attributes or fewer records and a log line, and the query succeeds.
// Nothing throws.
//
// Values are texts in a stable form: numbers in decimal, booleans "true" or
// "false", times in milliseconds since 1970, lists as one attribute with
// several values in a stable order. Bytes that are not valid UTF-8 are read as
// Latin-1, so every name is kept, one character per byte.
//
// Records and keys of each kind (a key is unique within one result and stable
// across queries of an unchanged host):
//
// Users (GetHmdUsers: /etc/passwd, /etc/shadow, /etc/group, /etc/gshadow).
//   Key: the user name. A name listed twice in /etc/passwd keeps its first
//   line, as the system's own look-up does; the later line is logged and
//   skipped. Blank lines, comments ("#") and NIS compat lines ("+", "-") are
//   skipped; so are lines with fewer than seven fields or a non-numeric uid/gid.
//   "user" the uid, with "userFriendly" the name; "fullName" the first comma
//   field of the GECOS field; "homeFolder", "logonShell" as written; "group"
//   the primary gid, with "groupFriendly" its group name (empty when no group
//   has that gid); "groups" the names of every group the user belongs to, as
//   id(1) counts them: the primary group first, then every group whose member
//   list in /etc/group or /etc/gshadow names the user, by name in ascending
//   byte order (so reordering the group file changes nothing).
//   From the shadow entry (fields lastchg:min:max:warn:inactive:expire, days
//   since 1970; an empty field means "not set"), with "today" the current day:
//   - "passwordLastChanged": lastchg × 86400000 ms, empty text when not set;
//   - "passwordMinDaysBetweenChanges", "passwordExpiryInDays" (the maximum
//     password age), "passwordWarningDays", "passwordExpiredDaysBeforeDisabled"
//     (the inactivity period): min, max, warn and inactive in days as written
//     in decimal, empty text when not set;
//   - "passwordNeverExpires": "true" when lastchg is not 0 and either lastchg
//     is not set or max is not set or at least 10000 days (what chage(1) shows
//     as "never");
//   - "passwordExpiry": empty text when the password never expires; "0" when
//     lastchg is 0 (a change is forced at the next login); otherwise
//     (lastchg + max) × 86400000 ms;
//   - "passwordHasExpired": "true" when lastchg is 0, or when the password can
//     expire and today >= lastchg + max;
//   - "cannotChangePassword": "true" when min and max are both set, max >= 0
//     and min > max (passwd(1) then refuses the user a change);
//   - "lockedOut": "true" when the password field begins with "!" (passwd -l,
//     usermod -L);
//   - "disabled": "true" when the account has expired (expire set, > 0, and
//     today >= expire: usermod -e / chage -E), or the inactivity period after
//     the password's expiry has passed (lastchg > 0, max and inactive set, and
//     today >= lastchg + max + inactive: login refuses the account), or the
//     password field begins with "*" (no usable password ever).
//   Negative or malformed day fields count as not set. "passwordHasExpired" and
//   "disabled" follow the clock: they change when the day comes, not the files.
//   Without a shadow entry (shadow unreadable or the user missing from it) these
//   attributes are absent, except that a password stored in /etc/passwd itself
//   (any field other than "x") still gives "lockedOut" and "disabled" from its
//   first character.
//
// Groups (GetHmdGroups: /etc/group, /etc/gshadow).
//   Key: the group name (first line wins, as for users). "group" the gid with
//   "groupFriendly" the name; "members" the user names listed as members in
//   /etc/group or in the group's /etc/gshadow entry (both grant the group),
//   without duplicates, in ascending byte order; an empty list when none.
//
// Running processes (GetHmdRunningProcesses: /proc/<pid>/ and /proc/stat).
//   "path" the executable (/proc/<pid>/exe as the kernel shows it, " (deleted)"
//   included; empty for kernel threads and when unreadable); "process" the base
//   name of the path without " (deleted)", or the kernel's short name (comm)
//   when there is no path;
//   "commandLine" the arguments joined by single spaces, as ps(1) shows them;
//   "user"/"userId" and "group"/"groupId" the effective user and group (name
//   and id; the name empty when it has none); "parent" the parent's pid; "pid";
//   "threads"; "created" the start time in ms (the boot time of /proc/stat
//   plus the start ticks of /proc/<pid>/stat). A process that ends while it is
//   read is left out. Records are sorted by key before the "|#n" suffixes.
//   Key: "<path>|<user>|<commandLine>", where <path> is "[comm]" for a process
//   without a path and <user> is the user name (the uid when it has none). The
//   pid is not part of it: a restarted daemon keeps its key. Processes with
//   equal keys (the workers of one daemon) are ordered by start time, then pid:
//   the first keeps the key, the n-th gets "|#n" appended.
//   The detail argument and the option text select nothing: every record
//   carries every attribute above.
//
// Listening ports (GetHmdListenPorts: /proc/net/tcp, tcp6, udp, udp6, and
// /proc/<pid>/fd for owners).
//   Listening means a TCP socket in the LISTEN state, or a UDP socket bound to
//   a port and not connected to a peer (state CLOSE, no remote end; a client's
//   unconnected UDP socket looks the same and is listed too). Key:
//   "<protocol>:<address>:<port>" with protocol "tcp", "tcp6", "udp" or
//   "udp6" (the table), an IPv4 address in dotted form and an IPv6 address in
//   brackets ("tcp:0.0.0.0:22", "tcp6:[::1]:631"). Sockets with one key
//   (SO_REUSEPORT) make one record; "listeners" counts them. Records are in
//   key order. A missing table (no IPv6) lists nothing for it; no table at all,
//   or one that exists but cannot be read, fails the query.
//   With detail >= 1 or the option text "detailed" the owner is looked up: of
//   the processes holding one of the sockets open, the one that started first
//   (the daemon that opened it rather than workers that inherited it), then
//   the lowest pid. It gives "path", "process", "processId" and
//   "user"/"userId", "group"/"groupId" as for processes. Without an owner
//   (detail 0, or no process visibly holds the socket) only "user"/"userId",
//   from the socket's own owner uid, and "listeners" are given.
//
// Installed software (GetHmdInstalledSoftware: the dpkg database, then the
// rpm database).
//   dpkg: /var/lib/dpkg/status with the entries of dpkg's update journal
//   (/var/lib/dpkg/updates/<number>, not yet merged into it) applied in order,
//   as dpkg-query sees the database. Every package whose state is neither
//   "not-installed" nor "config-files" is listed (so a half-installed or
//   unpacked package is, its state in "status"); an entry without a valid
//   three-word Status is logged and skipped. Key: "<name>:<architecture>"
//   ("bash:amd64", "tzdata:all"), unique also for the copies of a multi-arch
//   package (the name alone for an entry without an architecture); a repeated
//   key keeps its first entry. "name", "version" (epoch included, as written),
//   "manufacturer" (the Maintainer field), "size" (Installed-Size in bytes, the
//   KiB figure × 1024; empty when not given), "installedDate" (the modification
//   time in ms of the package's file list /var/lib/dpkg/info/<name>[:<arch>].list,
//   which dpkg rewrites whenever it unpacks the package; empty when there is
//   none), "status" (the state word).
//   rpm: the SQLite database of rpm 4.16 and later (/var/lib/rpm/rpmdb.sqlite
//   or /usr/lib/sysimage/rpm/rpmdb.sqlite), each header of its Packages table
//   read directly. Key: "<name>:<arch>" (the name alone without an arch);
//   packages sharing one (several kernels, gpg-pubkey) are ordered by install
//   time, then database row: the first keeps the key, the n-th gets "|#n".
//   "name", "version" ("[epoch:]version-release"), "manufacturer" (Vendor),
//   "size" (bytes), "installedDate" (the install time in ms), "status"
//   ("installed"). A header that cannot be parsed is logged and skipped. The
//   older Berkeley DB and ndb formats are not read: their presence is logged
//   and they list nothing.
//   No database of either kind gives no records and an information line; a
//   database that exists but cannot be read fails the query.
#pragma once

#include <wx/string.h>

#include <vector>

#include "core/CoreApi.h"

namespace OrvCore {

// One named attribute of a record with its values in order.
class ORV_CORE_API CHostMetaDataAttribute
{
  public:
    CHostMetaDataAttribute() = default;
    explicit CHostMetaDataAttribute(const wxString& name) : m_name(name) {}

    const wxString& GetName() const { return m_name; }
    const std::vector<wxString>& GetValues() const { return m_values; }
    void AppendValue(const wxString& value) { m_values.push_back(value); }

    // The values joined by separator ("" for no values).
    wxString Print(const wxString& separator = wxT(",")) const;

  private:
    wxString m_name;
    std::vector<wxString> m_values;
};

// One host object: a type text, a key and attributes in the order they were
// added. Attribute names are compared exactly.
class ORV_CORE_API CHostMetaData
{
  public:
    CHostMetaData() = default;
    explicit CHostMetaData(const wxString& key) : m_key(key) {}

    const wxString& GetKey() const { return m_key; }
    void SetKey(const wxString& key) { m_key = key; }
    // The kind of object ("User", "Process", ...); empty unless a caller sets it.
    const wxString& GetType() const { return m_type; }
    void SetType(const wxString& type) { m_type = type; }

    // The first attribute of that name, or null.
    const CHostMetaDataAttribute* GetAttribute(const wxString& name) const;
    // The first attribute's values joined by ","; false (value untouched) when absent.
    bool GetAttribute(const wxString& name, wxString& value) const;
    bool HasAttribute(const wxString& name) const { return GetAttribute(name) != nullptr; }

    // Appends value to the first attribute of that name, adding the attribute
    // at the end when there is none.
    void AppendAttribute(const wxString& name, const wxString& value);
    // Adds the attribute with no values unless it exists (an empty list is
    // present, unlike an absent attribute).
    void AddAttribute(const wxString& name);

    const std::vector<CHostMetaDataAttribute>& GetAttributes() const { return m_attributes; }

  private:
    CHostMetaDataAttribute* FindAttribute(const wxString& name);

    wxString m_type;
    wxString m_key;
    std::vector<CHostMetaDataAttribute> m_attributes;
};

// The records of one query, in the query's order.
class ORV_CORE_API CHostMetaDataQueryResult
{
  public:
    size_t GetCount() const { return m_records.size(); }
    bool IsEmpty() const { return m_records.empty(); }
    const CHostMetaData& operator[](size_t index) const { return m_records[index]; }
    CHostMetaData& operator[](size_t index) { return m_records[index]; }
    std::vector<CHostMetaData>::const_iterator begin() const { return m_records.begin(); }
    std::vector<CHostMetaData>::const_iterator end() const { return m_records.end(); }

    void Add(const CHostMetaData& record) { m_records.push_back(record); }
    void Add(CHostMetaData&& record) { m_records.push_back(std::move(record)); }
    void Clear() { m_records.clear(); }

    // The first record with exactly this key, or null.
    const CHostMetaData* Find(const wxString& key) const;

  private:
    std::vector<CHostMetaData> m_records;
};

// The queries. Each clears result first, then fills it; see above for what
// each lists and when it returns false. options may be null. The forms with
// rootDir read below that directory instead of "/".
ORV_CORE_API bool GetHmdUsers(CHostMetaDataQueryResult& result, int detail, const wxString* options);
ORV_CORE_API bool GetHmdUsers(CHostMetaDataQueryResult& result, int detail, const wxString* options,
                              const wxString& rootDir);

ORV_CORE_API bool GetHmdGroups(CHostMetaDataQueryResult& result, int detail, const wxString* options);
ORV_CORE_API bool GetHmdGroups(CHostMetaDataQueryResult& result, int detail, const wxString* options,
                               const wxString& rootDir);

ORV_CORE_API bool GetHmdRunningProcesses(CHostMetaDataQueryResult& result, int detail,
                                         const wxString* options);
ORV_CORE_API bool GetHmdRunningProcesses(CHostMetaDataQueryResult& result, int detail,
                                         const wxString* options, const wxString& rootDir);

ORV_CORE_API bool GetHmdListenPorts(CHostMetaDataQueryResult& result, int detail, const wxString* options);
ORV_CORE_API bool GetHmdListenPorts(CHostMetaDataQueryResult& result, int detail, const wxString* options,
                                    const wxString& rootDir);

ORV_CORE_API bool GetHmdInstalledSoftware(CHostMetaDataQueryResult& result, int detail,
                                          const wxString* options);
ORV_CORE_API bool GetHmdInstalledSoftware(CHostMetaDataQueryResult& result, int detail,
                                          const wxString* options, const wxString& rootDir);

}  // namespace OrvCore
