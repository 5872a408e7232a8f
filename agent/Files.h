// File helpers of the agent: atomic replacement of small state files, whole
// reads, durable appends, and the work directory with its lock.
//
// Thread-safe, no shared state. Failures come back as false with a readable
// reason in error (the path and the system error text); nothing throws.
#pragma once

#include <string>

namespace OrvAgent {

// Replaces path with data so that a reader (or a restart after a crash) sees
// either the old or the new content, never a mix: writes a temporary file
// beside it, fsyncs it, renames it over path and fsyncs the directory. The
// file gets mode 0600.
bool WriteFileAtomic(const std::string& path, const std::string& data, std::string& error);
// Reads a whole file. False (error set) when it cannot be read; a missing file
// sets missing.
bool ReadFile(const std::string& path, std::string& data, std::string& error, bool* missing = nullptr);
// Appends data in one write to path (created 0600, parent directories made);
// with sync the data is on disk when it returns. path "-" writes to stdout
// and flushes it.
bool AppendFile(const std::string& path, const std::string& data, bool sync, std::string& error);
// Creates dir and its missing parents (mode 0700) and checks that it is a
// writable directory.
bool MakeWorkDir(const std::string& dir, std::string& error);

// The lock that keeps a second agent off a work directory: an flock'ed file
// "<work>/orv-agent.lock" holding the owner's pid. Held until the object dies
// (or the process ends, however it ends).
class CWorkDirLock
{
  public:
    CWorkDirLock() = default;
    ~CWorkDirLock();
    CWorkDirLock(const CWorkDirLock&) = delete;
    CWorkDirLock& operator=(const CWorkDirLock&) = delete;

    // False with error set when another process holds it ("... is in use by
    // process N") or the file cannot be opened.
    bool Acquire(const std::string& workDir, std::string& error);
    // Without taking it: true when some process holds the lock of workDir,
    // with its pid (0 when unknown).
    static bool IsHeld(const std::string& workDir, long& pid);

  private:
    int m_fd = -1;
};

}  // namespace OrvAgent
