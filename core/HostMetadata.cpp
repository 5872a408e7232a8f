// Host metadata records and the file helpers shared by the host queries.
#include "core/HostMetadata.h"

#include <fcntl.h>
#include <unistd.h>
#include <wx/strconv.h>

#include <cerrno>
#include <cstring>
#include <unordered_map>

#include "core/HostMetadataFiles.h"
#include "core/Log.h"
#include "core/Text.h"

namespace OrvCore {

// ---- records

wxString CHostMetaDataAttribute::Print(const wxString& separator) const
{
    wxString out;
    // The separator goes only between values, so {"a","b"} with "," gives "a,b" and a single value
    // gives no separator.
    for (size_t i = 0; i < m_values.size(); ++i) {
        if (i) out += separator;
        out += m_values[i];
    }
    return out;
}

// This is a linear search, so the first attribute with that name is returned.
const CHostMetaDataAttribute* CHostMetaData::GetAttribute(const wxString& name) const
{
    for (const CHostMetaDataAttribute& attribute : m_attributes)
        if (attribute.GetName() == name) return &attribute;
    return nullptr;
}

CHostMetaDataAttribute* CHostMetaData::FindAttribute(const wxString& name)
{
    for (CHostMetaDataAttribute& attribute : m_attributes)
        if (attribute.GetName() == name) return &attribute;
    return nullptr;
}

bool CHostMetaData::GetAttribute(const wxString& name, wxString& value) const
{
    const CHostMetaDataAttribute* attribute = GetAttribute(name);
    if (!attribute) return false;
    // A value that itself contains a comma cannot be told apart from two values in this joined
    // form.
    value = attribute->Print(wxT(","));
    return true;
}

void CHostMetaData::AppendAttribute(const wxString& name, const wxString& value)
{
    CHostMetaDataAttribute* attribute = FindAttribute(name);
    if (!attribute) {
        // Taking the pointer from back() after emplace_back matters, because a pointer taken
        // earlier would be invalidated when the vector reallocates.
        m_attributes.emplace_back(name);
        attribute = &m_attributes.back();
    }
    attribute->AppendValue(value);
}

void CHostMetaData::AddAttribute(const wxString& name)
{
    // Unlike AppendAttribute, this appends no value, so an existing attribute keeps its values.
    if (!FindAttribute(name)) m_attributes.emplace_back(name);
}

const CHostMetaData* CHostMetaDataQueryResult::Find(const wxString& key) const
{
    for (const CHostMetaData& record : m_records)
        if (record.GetKey() == key) return &record;
    return nullptr;
}

// ---- file helpers

namespace Hmd {

const char* const kComponent = "orv.hmd";

std::string RootPath(const wxString& root, const std::string& path)
{
    // Trailing slashes are stripped so that root "/" gives "/etc/group" and root "fix/" gives
    // "fix/etc/group", never a doubled slash.
    std::string base = root.utf8_string();
    while (!base.empty() && base.back() == '/') base.pop_back();
    return base + path;
}

bool ReadWholeFile(const std::string& path, std::string& bytes, int& error)
{
    bytes.clear();
    // O_CLOEXEC keeps the descriptor from leaking into programs started by other threads.
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        error = errno;
        return false;
    }
    char buffer[16384];
    for (;;) {
        // Reading continues until end of file; a read interrupted by a signal is retried, and any
        // other error clears the partial bytes and reports errno.
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n > 0) {
            bytes.append(buffer, static_cast<size_t>(n));
        } else if (n == 0) {
            break;
        } else if (errno != EINTR) {
            error = errno;
            close(fd);
            bytes.clear();
            return false;
        }
    }
    close(fd);
    error = 0;
    return true;
}

wxString Text(const std::string& bytes)
{
    if (bytes.empty()) return wxString();
    // Bytes that are not UTF-8 are decoded as Latin-1, which maps every byte to one character, so
    // no name is lost or rejected.
    if (isLegalUTF8String(bytes)) return wxString::FromUTF8(bytes.data(), bytes.size());
    return wxString(bytes.data(), wxConvISO8859_1, bytes.size());
}

// Empty fields are kept: "a::b" gives {"a","","b"}, "a:" gives {"a",""} and "" gives {""}.
std::vector<std::string> Split(const std::string& text, char separator)
{
    std::vector<std::string> fields;
    size_t start = 0;
    for (;;) {
        size_t end = text.find(separator, start);
        if (end == std::string::npos) {
            fields.push_back(text.substr(start));
            return fields;
        }
        fields.push_back(text.substr(start, end - start));
        start = end + 1;
    }
}

bool ParseDecimal(const std::string& text, unsigned long long& value)
{
    // At most 19 digits always fits an unsigned long long, so no overflow check is needed; signs,
    // spaces and an empty field are rejected.
    if (text.empty() || text.size() > 19) return false;
    unsigned long long v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<unsigned>(c - '0');
    }
    value = v;
    return true;
}

bool ReadColonFile(const std::string& path, std::vector<std::vector<std::string>>& lines,
                   std::vector<size_t>& lineNumbers, int& error)
{
    lines.clear();
    lineNumbers.clear();
    std::string bytes;
    if (!ReadWholeFile(path, bytes, error)) return false;
    // A file ending in a newline yields a final empty line, which the blank-line check below
    // drops.
    std::vector<std::string> rawLines = Split(bytes, '\n');
    for (size_t i = 0; i < rawLines.size(); ++i) {
        std::string& line = rawLines[i];
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // A trailing CR is removed for CRLF files; comments and NIS compat lines ("+", "-") are
        // skipped like blank lines.
        if (line.empty() || line[0] == '#' || line[0] == '+' || line[0] == '-') continue;
        if (line.find_first_not_of(" \t") == std::string::npos) continue;
        lines.push_back(Split(line, ':'));
        // Line numbers are 1-based positions in the raw file, kept parallel to lines so that
        // warnings can cite them.
        lineNumbers.push_back(i + 1);
    }
    return true;
}

wxString IdNames::UserName(unsigned long long uid) const
{
    auto it = users.find(uid);
    return it == users.end() ? wxString() : it->second;
}

wxString IdNames::GroupName(unsigned long long gid) const
{
    auto it = groups.find(gid);
    return it == groups.end() ? wxString() : it->second;
}

void LoadIdNames(const wxString& root, IdNames& names)
{
    std::vector<std::vector<std::string>> lines;
    std::vector<size_t> numbers;
    int error = 0;
    unsigned long long id = 0;
    // An unreadable file just leaves the map empty; emplace keeps the first name for an id listed
    // twice.
    if (ReadColonFile(RootPath(root, "/etc/passwd"), lines, numbers, error)) {
        for (const auto& fields : lines)
            if (fields.size() >= 7 && !fields[0].empty() && ParseDecimal(fields[2], id))
                names.users.emplace(id, Text(fields[0]));
    }
    // Reusing lines and numbers works because ReadColonFile clears both before filling them.
    if (ReadColonFile(RootPath(root, "/etc/group"), lines, numbers, error)) {
        for (const auto& fields : lines)
            if (fields.size() >= 3 && !fields[0].empty() && ParseDecimal(fields[2], id))
                names.groups.emplace(id, Text(fields[0]));
    }
}

void LogUnreadable(const std::string& path, int error, const char* consequence)
{
    // A missing file is only traced, because it is an expected layout; any other error is a
    // warning naming the system error.
    if (error == ENOENT) {
        ORV_TRACE(kComponent, "core/HostMetadata", "%s does not exist: %s", Text(path), consequence);
        return;
    }
    LogWarning(kComponent,
               wxString::Format("cannot read %s (%s): %s", Text(path), strerror(error), consequence));
}

// Empty entries are dropped, so "a,,b," adds only a and b; the set removes duplicates and sorts by
// byte order.
static void AddMembers(const std::string& list, std::set<std::string>& members)
{
    for (const std::string& member : Split(list, ','))
        if (!member.empty()) members.insert(member);
}

bool LoadGroupDatabase(const wxString& root, std::vector<GroupEntry>& groups, int& error)
{
    groups.clear();
    std::vector<std::vector<std::string>> lines;
    std::vector<size_t> numbers;
    const std::string groupPath = RootPath(root, "/etc/group");
    // Only an unreadable /etc/group is a failure, with error left holding the errno from the open
    // or read.
    if (!ReadColonFile(groupPath, lines, numbers, error)) return false;
    std::unordered_map<std::string, size_t> byName;
    unsigned long long gid = 0;
    for (size_t i = 0; i < lines.size(); ++i) {
        const std::vector<std::string>& fields = lines[i];
        if (fields.size() < 3 || fields[0].empty() || !ParseDecimal(fields[2], gid)) {
            LogWarning(kComponent, wxString::Format("%s line %zu is not a group entry; skipped",
                                                    Text(groupPath), numbers[i]));
            continue;
        }
        // The first line for a name wins, as the system's own lookup does; later lines are only
        // logged.
        if (byName.count(fields[0])) {
            LogWarning(kComponent, wxString::Format("%s line %zu repeats the group %s; skipped",
                                                    Text(groupPath), numbers[i], Text(fields[0])));
            continue;
        }
        GroupEntry entry;
        entry.name = fields[0];
        entry.gid = gid;
        if (fields.size() >= 4) AddMembers(fields[3], entry.members);
        // Maps each name to its index in groups so that the /etc/gshadow members can be merged
        // into the right entry.
        byName.emplace(entry.name, groups.size());
        groups.push_back(std::move(entry));
    }
    const std::string gshadowPath = RootPath(root, "/etc/gshadow");
    int gshadowError = 0;
    // /etc/gshadow is usually readable only by root, so failing to read it still succeeds, with
    // members taken from /etc/group alone.
    if (!ReadColonFile(gshadowPath, lines, numbers, gshadowError)) {
        LogUnreadable(gshadowPath, gshadowError, "group members from /etc/group only");
        return true;
    }
    std::set<std::string> seen;
    for (const std::vector<std::string>& fields : lines) {
        // In /etc/gshadow the member list is the fourth field; only the first entry of a repeated
        // name is used, and names absent from /etc/group are ignored.
        if (fields.size() < 4 || !seen.insert(fields[0]).second) continue;
        auto it = byName.find(fields[0]);
        if (it != byName.end()) AddMembers(fields[3], groups[it->second].members);
    }
    return true;
}

}  // namespace Hmd
}  // namespace OrvCore
