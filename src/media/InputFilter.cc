/*
 * Builds a parser once the session has described its media, and keeps it with the added analysers
 * in one owned list. Parsers attach to the session together and are detached from it before they
 * are destroyed.
 */
#include "media/InputFilter.h"

#include <string>

#include "eventloop/Timer.h"
#include "media/MediaParserFactory.h"
#include "rtp/RtpParser.h"
#include "rtp/StreamParser.h"
#include "session/SdpDescription.h"
#include "session/Session.h"

InputFilter::InputFilter(Session* session) : SessionFilter(session->Thread(), session) {
    // Sets only the stored interval; an expiry that is already armed keeps its time.
    if (Timer* dataTimer = session->DataTimer()) dataTimer->intervalUs = kDataTimeoutUs;
}

InputFilter::~InputFilter() { DestroyParsers(); }

void InputFilter::DestroyParsers() {
    // A live session must not keep dispatching packets to parsers destroyed here.
    if (session != nullptr) {
        for (std::unique_ptr<StreamParser>& parser : parsers) parser->Detach(session);
    }
    parsers.clear();
}

void InputFilter::Shutdown() {
    DestroyParsers();
    SessionFilter::Shutdown();
}

void InputFilter::AddParser(std::unique_ptr<StreamParser> parser) {
    if (parser) parsers.push_back(std::move(parser));
}

void InputFilter::OnMediaDescribed(Session& reporter, const std::string& mediaName) {
    if (&reporter != session) return;
    const SdpDescription* description = session->Description();
    if (description == nullptr || description->medias.empty()) return;
    const SdpMedia* media = description->FindMedia(mediaName);
    if (media == nullptr) return;

    std::unique_ptr<StreamParser> parser = MakeMediaParser(*media);
    // Without a parser for this media the list stays as it was and nothing is attached.
    if (!parser) return;
    // The media parser goes before the analysers the job set-up added.
    parsers.insert(parsers.begin(), std::move(parser));

    // AddParser only stores a parser, so the analysers too are attached here, after the media
    // parser.
    for (std::unique_ptr<StreamParser>& each : parsers) {
        if (auto* rtp = dynamic_cast<RtpParser*>(each.get())) rtp->owner = this;
        each->Attach(session);
    }
}
