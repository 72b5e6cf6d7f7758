#include "media/InputFilter.h"

#include <string_view>

#include "eventloop/Timer.h"
#include "media/MediaParserFactory.h"
#include "rtp/RtpParser.h"
#include "rtp/StreamParser.h"
#include "session/SdpDescription.h"
#include "session/Session.h"

InputFilter::InputFilter(Session* session)
    : SessionFilter(session->Thread(), session),
      mediaDescribedHandler(this, &InputFilter::CreateMediaParser)
{
    session->onMediaDescribed = &mediaDescribedHandler;
    if (Timer* dataTimer = session->DataTimer())
        dataTimer->intervalUs = kDataTimeoutUs;
}

InputFilter::~InputFilter()
{
    DestroyParsers();
    if (session != nullptr && session->onMediaDescribed == &mediaDescribedHandler)
        session->onMediaDescribed = nullptr;
}

void InputFilter::DestroyParsers()
{
    // A live session must not keep dispatching packets to parsers destroyed here.
    if (session != nullptr) {
        for (std::unique_ptr<StreamParser>& parser : parsers)
            parser->Detach(session);
    }
    parsers.clear();
}

void InputFilter::Shutdown()
{
    DestroyParsers();
    SessionFilter::Shutdown();
}

void InputFilter::AddParser(std::unique_ptr<StreamParser> parser)
{
    if (parser)
        parsers.push_back(std::move(parser));
}

int InputFilter::CreateMediaParser(void* mediaName)
{
    if (session == nullptr)
        return 0;
    const SdpDescription* description = session->Description();
    if (description == nullptr || description->medias.empty())
        return 0;
    const char* name = static_cast<const char*>(mediaName);
    const SdpMedia* media = description->FindMedia(name != nullptr ? std::string_view(name) : std::string_view());
    if (media == nullptr)
        return 0;

    std::unique_ptr<StreamParser> parser = MakeMediaParser(*media);
    if (!parser)
        return 0;
    // The media parser goes before the analysers the job set-up added.
    parsers.insert(parsers.begin(), std::move(parser));

    for (std::unique_ptr<StreamParser>& each : parsers) {
        if (auto* rtp = dynamic_cast<RtpParser*>(each.get()))
            rtp->owner = this;
        each->Attach(session);
    }
    return 0;
}
