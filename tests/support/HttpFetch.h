#pragma once

// One HTTP request through libcurl on a connection of its own, for tests of the monitor's HTTP
// server: the status, headers and body as a client sees them, or the transfer error.

#include <curl/curl.h>
#include <strings.h>

#include <string>
#include <utility>
#include <vector>

struct FetchResult {
    CURLcode code = CURLE_OK;  // CURLE_OK when an HTTP answer came, whatever its status
    long status = 0;
    std::string headers;  // the answer's header block as sent
    std::string body;

    /// The value of the first header called `name` (case-insensitive), or empty.
    std::string Header(const std::string& name) const {
        size_t start = 0;
        while (start < headers.size()) {
            size_t end = headers.find("\r\n", start);
            if (end == std::string::npos) end = headers.size();
            const std::string line = headers.substr(start, end - start);
            const size_t colon = line.find(':');
            if (colon == name.size() && strncasecmp(line.c_str(), name.c_str(), name.size()) == 0) {
                size_t value = colon + 1;
                while (value < line.size() && line[value] == ' ') ++value;
                return line.substr(value);
            }
            start = end + 2;
        }
        return {};
    }
};

struct FetchOptions {
    std::string method = "GET";
    std::string body;  // sent as is when not empty, with the method above
    std::vector<std::string> headers;
    long timeoutSeconds = 30;
};

inline FetchResult Fetch(const std::string& url, const FetchOptions& options = {}) {
    FetchResult result;
    CURL* curl = curl_easy_init();
    if (curl == nullptr) {
        result.code = CURLE_FAILED_INIT;
        return result;
    }
    const auto append = +[](char* data, size_t size, size_t count, void* target) {
        static_cast<std::string*>(target)->append(data, size * count);
        return size * count;
    };
    curl_slist* headers = nullptr;
    for (const std::string& header : options.headers) headers = curl_slist_append(headers, header.c_str());
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, options.timeoutSeconds);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, append);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &result.body);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, append);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &result.headers);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    if (options.method == "HEAD") {
        curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
    } else if (options.method != "GET" || !options.body.empty()) {
        curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, options.method.c_str());
    }
    if (!options.body.empty()) {
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, options.body.c_str());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(options.body.size()));
    }
    result.code = curl_easy_perform(curl);
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &result.status);
    curl_easy_cleanup(curl);
    curl_slist_free_all(headers);
    return result;
}
