#include "camera/PlainStreamSpecification.h"

void PlainStreamSpecification::AppendPath(std::string& out) const { out += url; }

bool PlainStreamSpecification::IsCompleteUrl() const {
    // "rtp:" has its colon at index 3, "rtsp:" and "http:" at index 4; anything else is a path.
    return url.size() >= 5 && (url[3] == ':' || url[4] == ':');
}
