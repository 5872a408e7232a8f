// The oracle the scanner tests compare si.db with: what the file system
// itself says, read here with lstat, readlink and an OpenSSL digest, never
// through the scanner's code. One line "rawPath|name=value,..." per entry the
// scanner of the type must record below a root, names in text order, limited
// to the attributes a test's rules monitor.
#pragma once

#include <dirent.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "plugins/im/scanners/FileKey.h"
#include "tests/core/TestUtil.h"

namespace OrvTest {

// The SHA-256 of the file's content in lower-case hex, as the scanner stores
// it; empty when the file cannot be read.
inline std::string Sha256Hex(const std::string& path)
{
    FILE* f = fopen(path.c_str(), "rb");
    if (!f) return std::string();
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
    char buffer[65536];
    size_t n;
    while ((n = fread(buffer, 1, sizeof(buffer), f)) > 0) EVP_DigestUpdate(ctx, buffer, n);
    fclose(f);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(ctx, digest, &length);
    EVP_MD_CTX_free(ctx);
    static const char kDigits[] = "0123456789abcdef";
    std::string text;
    for (unsigned i = 0; i < length; ++i) {
        text += kDigits[digest[i] >> 4];
        text += kDigits[digest[i] & 15];
    }
    return text;
}

// Appends the oracle lines of the entries below dir: files (anything that
// does not lead to a directory) or directories (directories and links to
// them), links not followed; only the attributes named in wanted.
inline void OracleWalk(const std::string& dir, bool files, const std::set<std::string>& wanted,
                       std::vector<std::string>& lines)
{
    DIR* d = opendir(dir.c_str());
    if (!d) return;
    std::vector<std::string> names;
    while (dirent* e = readdir(d)) {
        const std::string name = e->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    closedir(d);
    for (const std::string& name : names) {
        const std::string path = dir + "/" + name;
        struct stat st, target;
        if (lstat(path.c_str(), &st) != 0) continue;
        const bool leadsToDirectory =
            S_ISDIR(st.st_mode) ||
            (S_ISLNK(st.st_mode) && stat(path.c_str(), &target) == 0 && S_ISDIR(target.st_mode));
        if (files != leadsToDirectory) {
            std::map<std::string, std::string> values;
            values["group"] = std::to_string(st.st_gid);
            values["owner"] = std::to_string(st.st_uid);
            char octal[16];
            snprintf(octal, sizeof(octal), "%04o", static_cast<unsigned>(st.st_mode & 07777));
            values["permissions"] = octal;
            values["lastModified"] = std::to_string(static_cast<long long>(st.st_mtim.tv_sec) * 1000 +
                                                    st.st_mtim.tv_nsec / 1000000);
            if (S_ISLNK(st.st_mode)) {
                char link[4096];
                const ssize_t n = readlink(path.c_str(), link, sizeof(link));
                if (n > 0)
                    values["symLinkPath"] =
                        OrvPluginIm::CFileKey::RawToKey(std::string(link, static_cast<size_t>(n)))
                            .utf8_string();
            }
            if (files) {
                values["size"] = std::to_string(st.st_size);
                if (S_ISREG(st.st_mode)) values["sha256"] = Sha256Hex(path);
            }
            std::string line = path + "|";
            bool first = true;
            for (const auto& v : values) {
                if (!wanted.count(v.first)) continue;
                line += (first ? "" : ",") + v.first + "=" + v.second;
                first = false;
            }
            lines.push_back(line);
        }
        if (S_ISDIR(st.st_mode)) OracleWalk(path, files, wanted, lines);
    }
}

// The sorted oracle lines of the files or directories below root.
inline std::vector<std::string> Oracle(const std::string& root, bool files,
                                       const std::set<std::string>& wanted)
{
    std::vector<std::string> lines;
    OracleWalk(root, files, wanted, lines);
    std::sort(lines.begin(), lines.end());
    return lines;
}

}  // namespace OrvTest
