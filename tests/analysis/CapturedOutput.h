#pragma once

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

/// A FILE* whose bytes a test can read back exactly.
class CapturedOutput {
public:
    CapturedOutput() : stream(open_memstream(&buffer, &length)) {}
    ~CapturedOutput() {
        if (stream) fclose(stream);
        free(buffer);
    }
    CapturedOutput(const CapturedOutput&) = delete;
    CapturedOutput& operator=(const CapturedOutput&) = delete;

    FILE* Stream() const { return stream; }
    /// Everything written so far.
    std::string Text() {
        fflush(stream);
        return std::string(buffer, length);
    }
    /// What was written since the last call of Take.
    std::string Take() {
        std::string all = Text();
        std::string fresh = all.substr(taken);
        taken = all.size();
        return fresh;
    }

private:
    char* buffer = nullptr;
    size_t length = 0;
    size_t taken = 0;
    FILE* stream;
};

/// Local time is UTC for the duration of a test, so time text is exact.
inline void UseUtc() {
    setenv("TZ", "UTC", 1);
    tzset();
}
