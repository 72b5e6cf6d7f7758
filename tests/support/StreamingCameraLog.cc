/*
 * Turns the recorded log into what a test asks for: the requests of one method, a count of open
 * camera requests, and a text dump. The methods only read the fields and take no lock, so the log
 * must not change while they run.
 */
#include "support/StreamingCameraLog.h"

#include <sstream>

std::vector<StreamingCameraLog::Request> StreamingCameraLog::Of(const std::string& method) const {
    std::vector<Request> found;
    for (const Request& request : requests)
        if (request.method == method) found.push_back(request);
    return found;
}

int StreamingCameraLog::Unanswered() const {
    int count = 0;
    for (const CameraRequest& request : cameraRequests) count += request.answered ? 0 : 1;
    return count;
}

std::string StreamingCameraLog::Text() const {
    std::ostringstream text;
    // A sequence number that was never set prints as "-", which keeps it apart from a real
    // sequence number 0.
    const auto sequence = [](const std::optional<uint16_t>& value) {
        return value ? std::to_string(*value) : std::string("-");
    };
    text << "camera: packets=" << packets << " first_seq=" << sequence(firstSequence)
         << " last_seq=" << sequence(lastSequence) << " access_units=" << accessUnits << " key_frames=" << keyFrames
         << " first_picture_packets=" << firstPicturePackets << " stale=" << stalePackets << " rtcp=" << rtcpPackets
         << " stray_crlf=" << strayCrlf << " client_frames=" << clientFrames << " connections=" << connections
         << " plays=" << plays << " expired=" << expiredSessions << " camera_requests=" << cameraRequests.size()
         << " unanswered=" << Unanswered() << "\n";
    for (const std::string& event : events) text << "  " << event << "\n";
    return text.str();
}
