/*
 * Lets a test stop a backend in the middle of a write and look at what has reached it.
 * TRecordingBackend keeps its state under one mutex and one condition variable: a writer first
 * counts itself as started and then waits at the gate. A test therefore closes the gate, starts a
 * write from another thread, calls WaitStarted, checks the blocked state, and opens the gate
 * again. JsonText turns JSON values into strings that compare equal whatever the order of map
 * keys.
 */
#pragma once

// Helpers of the logger's tests: a scratch directory, file reading, a backend that
// records what it receives, and a canonical text of JSON values. Header-only.

#include "backend.h"

#include <library/cpp/json/writer/json_value.h>

#include <util/string/cast.h>
#include <util/system/testing/scratch_dir.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace NLoggerTesting {
using ::NTesting::TScratchDir;

// A file that cannot be opened gives an empty string, the same as an empty file.
inline std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline void WriteFile(const std::string& path, const std::string& data)
{
    // Replaces any earlier content; the temporary stream is closed at the end of the statement, so
    // a following ReadFile sees the data.
    std::ofstream(path, std::ios::binary) << data;
}

inline bool Exists(const std::string& path)
{
    return std::filesystem::exists(path);
}

// Records every record and reopen. With Gate closed, WriteData blocks until it opens.
class TRecordingBackend : public TLogBackend
{
public:
    struct TEntry
    {
        std::string Text; // "<reopen>" for a reopen
        ELogPriority Priority;
        size_t MetadataSize;
    };

    void WriteData(const TLogRecord& rec) override
    {
        std::unique_lock<std::mutex> lock(Mutex_);
        ++Started_;
        Changed_.notify_all();
        // Waiting releases the mutex, so SetGate, ReopenLog and Entries still work while a write
        // is blocked here.
        Changed_.wait(lock, [this] { return GateOpen_; });
        // Tested after the gate, so a change made during a blocked write still applies to it. A
        // refused write counts as started but leaves no entry.
        if (ThrowOnWrite_) {
            throw std::runtime_error("backend refused");
        }
        Entries_.push_back({std::string(rec.Data, rec.Length), rec.Priority, rec.Metadata.size()});
    }

    void ReopenLog() override
    {
        // Passes a closed gate and does not add to Started_.
        std::lock_guard<std::mutex> lock(Mutex_);
        Entries_.push_back({"<reopen>", TLOG_RESOURCES, 0});
    }

    void SetGate(bool open)
    {
        std::lock_guard<std::mutex> lock(Mutex_);
        GateOpen_ = open;
        Changed_.notify_all();
    }

    void SetThrowOnWrite(bool value)
    {
        std::lock_guard<std::mutex> lock(Mutex_);
        ThrowOnWrite_ = value;
    }

    // Waits until n writes have begun.
    void WaitStarted(size_t n)
    {
        std::unique_lock<std::mutex> lock(Mutex_);
        // Started_ is never reset, so n counts from construction, not from the previous wait.
        Changed_.wait(lock, [&] { return Started_ >= n; });
    }

    std::vector<TEntry> Entries() const
    {
        std::lock_guard<std::mutex> lock(Mutex_);
        // Returns a copy, so callers can loop over it without the lock while writes go on.
        return Entries_;
    }

    // Records whose text contains `part`.
    size_t CountContaining(const std::string& part) const
    {
        size_t n = 0;
        for (const auto& e : Entries()) {
            n += e.Text.find(part) != std::string::npos;
        }
        return n;
    }

    std::vector<std::string> Texts() const
    {
        std::vector<std::string> result;
        for (const auto& e : Entries()) {
            result.push_back(e.Text);
        }
        return result;
    }

private:
    mutable std::mutex Mutex_;
    std::condition_variable Changed_;
    bool GateOpen_ = true;
    bool ThrowOnWrite_ = false;
    size_t Started_ = 0;
    std::vector<TEntry> Entries_;
};

// Compact JSON with the keys of every map sorted, for comparisons.
inline std::string JsonText(const NJson::TJsonValue& value)
{
    using NJson::EJsonValueType;
    switch (value.GetType()) {
        case EJsonValueType::Undefined:
            return "undefined";
        case EJsonValueType::Null:
            return "null";
        case EJsonValueType::Boolean:
            return value.GetBoolean() ? "true" : "false";
        case EJsonValueType::Integer:
            return std::to_string(value.GetInteger());
        case EJsonValueType::UInteger:
            // The suffix keeps the types apart: signed 5 gives 5, unsigned 5 gives 5u.
            return std::to_string(value.GetUInteger()) + "u";
        case EJsonValueType::String:
            return "\"" + std::string(value.GetString()) + "\"";
        case EJsonValueType::Map: {
            std::vector<std::string> keys;
            for (const auto& [key, _] : value.GetMap()) {
                keys.emplace_back(key);
            }
            std::sort(keys.begin(), keys.end());
            std::string out = "{";
            for (const auto& key : keys) {
                // A length above 1 means an item already follows the opening bracket, so a comma
                // is due.
                if (out.size() > 1) {
                    out += ",";
                }
                out += "\"" + key + "\":" + JsonText(*value.FindValue(key));
            }
            return out + "}";
        }
        case EJsonValueType::Array: {
            std::string out = "[";
            for (const auto& item : value.GetArray()) {
                if (out.size() > 1) {
                    out += ",";
                }
                out += JsonText(item);
            }
            return out + "]";
        }
        default:
            return "?";
    }
}
}
