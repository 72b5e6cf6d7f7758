// A DESCRIBE body read into medias, the media a job asks for looked up, and each media's
// control joined to the Content-Base as SETUP does.
//
// Input: u8 length and the media name a job gives with -T, then the body.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "FuzzInput.h"
#include "session/ControlUrl.h"
#include "session/SdpDescription.h"

namespace {

void Check(bool condition) {
    if (!condition) std::abort();
}

void CheckSets(const SdpMedia& media) {
    Check(media.attributes.size() <= kMaxSdpAttributes);
    Check(media.firstParameterSet.size() <= kMaxParameterSetBytes);
    Check(media.moreParameterSets.size() <= kMaxParameterSets);
    for (const auto* sets : {&media.moreParameterSets, &media.spropVps, &media.spropSps, &media.spropPps}) {
        Check(sets->size() <= kMaxParameterSets);
        for (const std::string& set : *sets) Check(set.size() <= kMaxParameterSetBytes);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzInput input(data, size);
    const std::string_view mediaName = FuzzInput::Text(input.Bytes(input.U8()));
    const auto description = SdpDescription::Parse(FuzzInput::Text(input.Rest()));
    Check(description != nullptr && description->medias.size() <= kMaxSdpMedias);
    CheckSets(*description);

    for (const std::string_view name : {std::string_view(), std::string_view("video"), mediaName}) {
        const SdpMedia* media = description->FindMedia(name);
        if (media == nullptr) continue;
        Check(!name.empty() && name != "video" ? media->mline == name : true);
        // Asked for the video, an audio media never stands in for it.
        Check(!name.empty() && name != "video" ? true : media->IsVideo() || media->IsVideoSection());
    }
    const std::string base = "rtsp://127.0.0.1:8554/tarn-media/media.amp/";
    for (const auto& media : description->medias) {
        CheckSets(*media);
        const std::string joined = JoinControlUrl(base, media->control, base);
        Check(!joined.empty());
    }
    return 0;
}
