// The test camera's multipart JPEG over HTTP: whole images, and the part-header switches.
// Checked from the outside with libcurl: other end-to-end tests rely on the camera.

#include <gtest/gtest.h>

#include "e2e/TestCamSupport.h"

namespace {

using namespace testcam_test;

// Fetches the camera's multipart JPEG stream over HTTP and checks the images and the headers of
// each part. The first test uses FetchMjpeg, which cuts parts by Content-Length; the second splits
// the raw body at the boundary lines, because its switches rename or remove the very header that
// FetchMjpeg searches for. Both read the picture size from the JPEG data itself.
TEST_F(TestCamTest, MjpegPartsCarryWholeJpegImages) {
    TestCam cam;
    for (long methods : {CURLAUTH_BASIC, CURLAUTH_DIGEST}) {
        const MjpegResult result =
            FetchMjpeg(cam.MjpegUrl("resolution=320x240&fps=10"), 3, TestCam::kUser, TestCam::kPassword, methods);
        EXPECT_EQ(result.status, 200);
        // rfind from position 0 can match only at the start, so this is a prefix test that leaves
        // the boundary open.
        EXPECT_EQ(result.contentType.rfind("multipart/x-mixed-replace; boundary=", 0), 0u) << result.contentType;
        ASSERT_EQ(result.parts.size(), 3u);
        for (const Part& part : result.parts) {
            ASSERT_GE(part.image.size(), 4u);
            EXPECT_EQ(static_cast<long>(part.image.size()), part.contentLength);
            // The image was cut by its Content-Length, so an end marker in its last two bytes
            // shows that the announced length fits the image.
            EXPECT_EQ(part.image.substr(0, 2), "\xFF\xD8");
            EXPECT_EQ(part.image.substr(part.image.size() - 2), "\xFF\xD9");
            EXPECT_EQ(JpegSize(Bytes(part.image)), std::make_pair(320, 240));
        }
    }
    EXPECT_EQ(FetchMjpeg(cam.MjpegUrl(), 1, nullptr, nullptr).status, 401);
    EXPECT_EQ(FetchMjpeg(cam.MjpegUrl(), 1, TestCam::kUser, "wrong").status, 401);
    EXPECT_TRUE(cam.WaitForSessions(2, 2, 3s)) << cam.Output();
}

TEST_F(TestCamTest, MjpegHeaderSwitchesChangeThePartHeaders) {
    struct Case {
        std::vector<std::string> args;
        std::string typeHeader;    // the exact line
        std::string lengthHeader;  // the name; empty: no length line at all
    };
    const Case cases[] = {
        {{"--mjpeg-lowercase-headers"}, "Content-type: image/jpeg", "Content-length: "},
        {{"--mjpeg-no-length"}, "Content-Type: image/jpeg", ""},
        {{"--mjpeg-lowercase-headers", "--mjpeg-no-length"}, "Content-type: image/jpeg", ""},
    };
    constexpr size_t kParts = 3;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.back());
        TestCam cam(c.args);
        // The fetch goes on until one boundary line more than kParts has arrived, since the fourth
        // is what closes the third part.
        const RawMjpeg raw = FetchRawMjpeg(cam.MjpegUrl("resolution=160x120&fps=10"), kParts);
        ASSERT_EQ(raw.status, 200);
        ASSERT_FALSE(raw.boundary.empty());
        // Parts run from one boundary line to the CRLF before the next.
        const std::string delimiter = "--" + raw.boundary + "\r\n";
        size_t at = raw.body.find(delimiter);
        size_t parts = 0;
        while (at != std::string::npos) {
            const size_t next = raw.body.find("\r\n" + delimiter, at);
            // What follows the last boundary line may be incomplete and is left out.
            if (next == std::string::npos) break;
            const std::string part = raw.body.substr(at + delimiter.size(), next - at - delimiter.size());
            const size_t blank = part.find("\r\n\r\n");
            ASSERT_NE(blank, std::string::npos);
            // Keeps the CRLF of the last header line but not the blank line. For "A: b", CRLF,
            // CRLF, "X", blank is 4, the head ends before 6 and the image starts at 8.
            const std::string head = part.substr(0, blank + 2);
            const std::string image = part.substr(blank + 4);
            EXPECT_EQ(head.rfind(c.typeHeader + "\r\n", 0), 0u) << head;
            if (c.lengthHeader.empty()) {
                // Comparing the whole head also rules out a length line in any spelling.
                EXPECT_EQ(head, c.typeHeader + "\r\n");
            } else {
                EXPECT_EQ(head, c.typeHeader + "\r\n" + c.lengthHeader + std::to_string(image.size()) + "\r\n");
            }
            EXPECT_EQ(JpegSize(Bytes(image)), std::make_pair(160, 120));
            EXPECT_EQ(image.substr(image.size() - 2), "\xFF\xD9");
            ++parts;
            // Steps over the CRLF that ends the image, so that at is again on a boundary line.
            at = next + 2;
        }
        // Catches a body without boundary lines, for which the loop would check nothing.
        EXPECT_EQ(parts, kParts);
    }
}

}  // namespace
