#pragma once

#include <cstdio>
#include <cstdlib>
#include <string_view>

/// A FILE* that writes into memory, for the output of what a target runs.
class MemoryStream {
public:
    MemoryStream() : stream(open_memstream(&buffer, &length)) {}
    ~MemoryStream() {
        if (stream != nullptr) fclose(stream);
        free(buffer);
    }
    MemoryStream(const MemoryStream&) = delete;
    MemoryStream& operator=(const MemoryStream&) = delete;

    FILE* Stream() const { return stream; }
    std::string_view Text() {
        fflush(stream);
        return {buffer, length};
    }

private:
    char* buffer = nullptr;
    size_t length = 0;
    FILE* stream;
};
