// The RTSP camera plugin end to end: the test camera server serves synthetic
// cameras, the real core runs the camera plugin under the parent-service
// stand-in (which configures the cameras), and a capture plugin writes what
// the camera raised. FFmpeg's command-line tools judge the captured streams.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "captured_frame.h"
#include "core_process.h"
#include "host_command.h"
#include "media_libraries.h"
#include "spoiling_proxy.h"
#include "test_paths.h"

namespace {

using std::chrono::seconds;

constexpr uint64_t kFrameTicks = dvrexample::kMediaClockHz / 25;  // the server's 25 fps

// Counts occurrences of `needle` in `text`.
std::size_t Count(const std::string& text, const std::string& needle)
{
    std::size_t count = 0;
    for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
        ++count;
    }
    return count;
}

// The test camera server, stopped and reaped at destruction.
class CameraServer {
public:
    CameraServer(const std::string& codec, std::vector<std::string> extra, const std::string& control = "")
    {
        dvrtest::ProcessOptions options;
        options.program = dvrtest::BuiltProgram("camera-server");
        options.args = {"--port", "0", "--codec", codec, "--size", "640x360", "--kbps", "800", "--cameras", "2",
                        // Encoded once per build tree, then shared by every run.
                        "--cache", std::string(DVRCORE_TEST_BINARY_DIR) + "/camera-clips"};
        options.args.insert(options.args.end(), extra.begin(), extra.end());
        if (!control.empty()) {
            options.args.insert(options.args.end(), {"--control", control});
        }
        options.useLauncher = false;
        process_ = std::make_unique<dvrtest::Process>(options);
        // The first run of a build encodes the clips.
        if (process_->WaitForOutput("ready on port ", seconds(180))) {
            std::smatch port;
            const std::string output = process_->Output();
            if (std::regex_search(output, port, std::regex(R"(ready on port (\d+))"))) {
                port_ = port[1];
            }
        }
    }

    bool ready() const { return !port_.empty(); }
    const std::string& port() const { return port_; }
    std::string Url(const std::string& path, const std::string& credentials = "") const
    {
        return "rtsp://" + credentials + "127.0.0.1:" + port_ + "/" + path;
    }
    dvrtest::Process& process() { return *process_; }

private:
    std::unique_ptr<dvrtest::Process> process_;
    std::string port_;
};

// The core with the camera plugin and the capture plugin under the stand-in.
class CameraCore {
public:
    explicit CameraCore(const std::vector<std::string>& cameraOptions)
    {
        dvrtest::CopyFile(std::string(DVRCORE_RECORDER_PLUGIN_DIR) + "/camera.so",
                          layout_.pluginDir() + "/camera.so");
        layout_.AddPlugin("frame_capture");
        dvrtest::ProcessOptions options;
        options.program = dvrtest::BuiltProgram("parent-standin");
        options.args = {"--workdir", layout_.workDir()};
        for (const std::string& word : dvrtest::Launcher()) {
            options.args.insert(options.args.end(), {"--launcher", word});
        }
        options.args.insert(options.args.end(), cameraOptions.begin(), cameraOptions.end());
        options.args.push_back(layout_.executable());
        options.terminal = true;
        options.useLauncher = false;
        process_ = std::make_unique<dvrtest::Process>(options);
    }

    dvrtest::Process& process() { return *process_; }

    // Stops the core the way the parent does; its exit status.
    int Stop()
    {
        process_->Signal(SIGTERM);
        return process_->Wait(seconds(60));
    }

    std::vector<CapturedFrame> Index(uint32_t channel) const
    {
        std::ifstream file(Capture(channel, "index"), std::ios::binary);
        std::vector<CapturedFrame> frames;
        CapturedFrame record;
        while (file.read(reinterpret_cast<char*>(&record), sizeof record)) {
            frames.push_back(record);
        }
        return frames;
    }

    std::string WorkDir() const { return layout_.workDir(); }

    std::string Capture(uint32_t channel, const std::string& kind) const
    {
        return layout_.workDir() + "/capture-" + std::to_string(channel) + "." + kind;
    }

private:
    dvrtest::CoreLayout layout_;
    std::unique_ptr<dvrtest::Process> process_;
};

// NAL unit types of an Annex B access unit, in order.
std::vector<int> NalTypes(const std::string& unit, bool h265)
{
    std::vector<int> types;
    for (std::size_t i = 0; i + 3 < unit.size(); ++i) {
        if (unit[i] == 0 && unit[i + 1] == 0 && unit[i + 2] == 1) {
            const auto header = static_cast<uint8_t>(unit[i + 3]);
            types.push_back(h265 ? (header >> 1) & 0x3F : header & 0x1F);
            i += 3;
        }
    }
    return types;
}

// What one captured channel shows: every frame of each run, in order, on the
// stream's 25 fps clock without a gap; sync frames carrying the parameter
// sets; a stream that the independent decoder takes without a complaint.
struct ChannelCheck {
    std::size_t videoFrames = 0;
    std::set<uint32_t> runs;
};

ChannelCheck CheckChannel(const CameraCore& core, uint32_t channel, bool h265)
{
    ChannelCheck check;
    std::ifstream video(core.Capture(channel, "video"), std::ios::binary);
    const std::vector<CapturedFrame> index = core.Index(channel);
    const dvrexample::MediaFrame* previous = nullptr;
    for (const CapturedFrame& record : index) {
        const dvrexample::MediaFrame& frame = record.frame;
        if (record.audio != 0) {
            continue;
        }
        std::string unit(record.size, '\0');
        video.read(unit.data(), record.size);
        EXPECT_EQ(channel, frame.channel);
        EXPECT_EQ(dvrexample::kFrameDecodeTime, frame.timeFlags);
        EXPECT_EQ(frame.decodeTime + static_cast<uint64_t>(frame.compositionOffset), frame.mediaTime);
        EXPECT_EQ(h265 ? dvrexample::Codec::kH265 : dvrexample::Codec::kH264, frame.codec);
        const bool newRun = previous == nullptr || previous->run != frame.run;
        if (newRun) {
            EXPECT_EQ(1, record.sync) << "run " << frame.run << " starts at a sync frame";
            EXPECT_TRUE(previous == nullptr || frame.run > previous->run);
            EXPECT_EQ(0u, frame.decodeTime);
        } else {
            EXPECT_EQ(previous->decodeTime + kFrameTicks, frame.decodeTime) << "frame lost before " << frame.sequence;
            EXPECT_EQ(kFrameTicks, previous->duration);
            EXPECT_EQ(previous->sequence + 1, frame.sequence);
            EXPECT_GT(frame.wallTimeNs, previous->wallTimeNs);
        }
        if (record.sync != 0) {
            const std::vector<int> types = NalTypes(unit, h265);
            const std::vector<int> sets = h265 ? std::vector<int>{32, 33, 34} : std::vector<int>{7, 8};
            for (int set : sets) {
                EXPECT_NE(types.end(), std::find(types.begin(), types.end(), set))
                    << "sync frame " << frame.sequence << " lacks NAL type " << set;
            }
        }
        EXPECT_GT(frame.width, 0);
        check.runs.insert(frame.run);
        ++check.videoFrames;
        previous = &record.frame;
    }
    if (check.videoFrames == 0) {
        return check;
    }
    const std::string path = core.Capture(channel, "video");
    const HostCommandResult decoded = RunHostCommand(
        {"ffmpeg", "-v", "error", "-f", h265 ? "hevc" : "h264", "-i", path, "-f", "null", "-"}, seconds(120));
    EXPECT_EQ(0, decoded.status) << decoded.output;
    EXPECT_EQ("", decoded.output) << "the decoder complained about " << path;
    const HostCommandResult probe =
        RunHostCommand({"ffprobe", "-v", "error", "-f", h265 ? "hevc" : "h264", "-count_frames", "-show_entries",
                        "stream=codec_name,nb_read_frames", "-of", "csv=p=0", path},
                       seconds(120));
    EXPECT_EQ(std::string(h265 ? "hevc" : "h264") + "," + std::to_string(check.videoFrames) + "\n", probe.output);
    return check;
}

TEST(CameraPlugin, RaisesEveryFrameOfH264AndH265CamerasDecodableFromEverySyncFrame)
{
    SKIP_UNDER_TSAN();
    for (const std::string codec : {"h264", "h265"}) {
        SCOPED_TRACE(codec);
        CameraServer server(codec, {});
        ASSERT_TRUE(server.ready()) << server.process().Output() << server.process().Errors();
        CameraCore core({"--camera", server.Url("cam1"), "--camera-udp", "second=" + server.Url("cam2")});
        ASSERT_TRUE(core.process().WaitForOutput("camera cam1: recording", seconds(60))) << core.process().Output();
        ASSERT_TRUE(core.process().WaitForOutput("camera second: recording", seconds(60))) << core.process().Output();
        // About three GOPs of the server's two seconds.
        std::this_thread::sleep_for(seconds(6));
        ASSERT_EQ(0, core.Stop()) << core.process().Output();
        const std::string output = core.process().Output();
        EXPECT_EQ(std::string::npos, output.find("leaked by plugins")) << output;
        EXPECT_EQ(std::string::npos, output.find("stream lost")) << output;
        EXPECT_EQ(std::string::npos, output.find("through libavformat's RTSP client instead")) << output;
        for (uint32_t channel : {0u, 1u}) {
            SCOPED_TRACE("channel " + std::to_string(channel));
            const ChannelCheck check = CheckChannel(core, channel, codec == "h265");
            // Six seconds at 25 fps, less what the start and stop cut off.
            EXPECT_GE(check.videoFrames, 100u);
            EXPECT_EQ(1u, check.runs.size());
        }
    }
}

// Over UDP the RTSP connection's end is what tells the own reader that the
// camera went away.
TEST(CameraPlugin, ReconnectsToACameraThatDropsOutAndLogsLossAndRecoveryOnce)
{
    SKIP_UNDER_TSAN();
    for (const std::string transport : {"--camera", "--camera-udp"}) {
        SCOPED_TRACE(transport);
        dvrtest::TempDir dir;
        const std::string control = dir / "control";
        CameraServer server("h264", {}, control);
        ASSERT_TRUE(server.ready()) << server.process().Output() << server.process().Errors();
        CameraCore core({transport, server.Url("cam1"), "--camera", server.Url("cam2")});
        ASSERT_TRUE(core.process().WaitForOutput("camera cam1: recording", seconds(60))) << core.process().Output();
        ASSERT_TRUE(core.process().WaitForOutput("camera cam2: recording", seconds(60))) << core.process().Output();
        std::this_thread::sleep_for(seconds(2));

        std::ofstream(control) << "drop cam1\n" << std::flush;
        ASSERT_TRUE(core.process().WaitForOutput("camera cam1: stream lost", seconds(30))) << core.process().Output();
        std::this_thread::sleep_for(seconds(10));
        std::ofstream(control) << "restore cam1\n" << std::flush;
        // The backoff has grown to at most 16 s by now.
        ASSERT_TRUE(core.process().WaitForOutput("camera cam1: recording again", seconds(40)))
            << core.process().Output();
        std::this_thread::sleep_for(seconds(3));
        ASSERT_EQ(0, core.Stop()) << core.process().Output();

        const std::string output = core.process().Output();
        EXPECT_EQ(1u, Count(output, "camera cam1: stream lost")) << output;
        EXPECT_EQ(1u, Count(output, "camera cam1: recording again")) << output;
        EXPECT_EQ(0u, Count(output, "cam1: cannot record")) << "attempts stay quiet: " << output;
        EXPECT_EQ(0u, Count(output, "camera cam2: stream lost")) << output;
        const ChannelCheck dropped = CheckChannel(core, 0, false);
        EXPECT_EQ(2u, dropped.runs.size()) << "the recovery starts a new run";
        const ChannelCheck steady = CheckChannel(core, 1, false);
        EXPECT_EQ(1u, steady.runs.size()) << "the other camera went on undisturbed";
    }
}

TEST(CameraPlugin, ReportsBadCamerasByNameWithoutCredentialsAndKeepsTheOthersRecording)
{
    SKIP_UNDER_TSAN();
    CameraServer server("h264", {"--locked-camera", "--digest-camera", "--mjpeg-camera", "--resize-camera"});
    ASSERT_TRUE(server.ready()) << server.process().Output() << server.process().Errors();
    CameraCore core(
        {"--camera", "good=" + server.Url("cam1"), "--camera", "locked=" + server.Url("locked", "viewer:hunter2@"),
         "--camera", "mjpeg=" + server.Url("mjpeg"), "--camera", "resize=" + server.Url("resize"), "--camera",
         "malformed=rtsp//viewer:hunter2@127.0.0.1/x", "--camera", "refused=rtsp://viewer:hunter2@127.0.0.1:1/none",
         "--camera", "unlocked=" + server.Url("locked", "viewer:secret@"), "--camera",
         "digested=" + server.Url("digest", "viewer:secret@"), "--camera",
         "undigested=" + server.Url("digest", "viewer:hunter2@")});
    ASSERT_TRUE(core.process().WaitForOutput("camera good: recording", seconds(60))) << core.process().Output();
    ASSERT_TRUE(
        core.process().WaitForOutput("camera resize: picture size changed from 640x360 to 320x180", seconds(60)))
        << core.process().Output();
    ASSERT_TRUE(core.process().WaitForOutput("camera mjpeg: cannot record", seconds(60))) << core.process().Output();
    ASSERT_TRUE(core.process().WaitForOutput("camera digested: recording", seconds(60))) << core.process().Output();
    std::this_thread::sleep_for(seconds(3));  // retries happen meanwhile
    ASSERT_EQ(0, core.Stop()) << core.process().Output();

    const std::string output = core.process().Output();
    EXPECT_EQ(std::string::npos, output.find("hunter2")) << output;
    EXPECT_EQ(std::string::npos, output.find("secret")) << output;
    EXPECT_EQ(1u, Count(output, "camera malformed: malformed URL")) << output;
    EXPECT_EQ(1u, Count(output, "camera locked: cannot record rtsp://127.0.0.1:"));
    EXPECT_NE(std::string::npos, output.find("access denied (401)")) << output;
    EXPECT_EQ(1u, Count(output, "camera mjpeg: cannot record")) << output;
    EXPECT_NE(std::string::npos, output.find("video in mjpeg is neither H.264 nor H.265")) << output;
    EXPECT_EQ(0u, Count(output, "camera mjpeg: reading")) << "a codec it cannot record is no reason to fall back: " << output;
    EXPECT_EQ(1u, Count(output, "camera refused: cannot record rtsp://127.0.0.1:1/none: Connection refused")) << output;
    EXPECT_EQ(1u, Count(output, "camera unlocked: recording")) << output;
    EXPECT_EQ(1u, Count(output, "camera digested: recording")) << output;
    EXPECT_EQ(1u, Count(output, "camera undigested: cannot record rtsp://127.0.0.1:" + server.port() +
                                    "/digest: access denied (401), check the user name and password"))
        << output;
    EXPECT_EQ(std::string::npos, output.find("leaked by plugins")) << output;

    // Channels in option order: good 0, locked 1, mjpeg 2, resize 3, ..., unlocked 6, digested 7.
    EXPECT_EQ(1u, CheckChannel(core, 0, false).runs.size());
    EXPECT_GE(CheckChannel(core, 3, false).runs.size(), 2u) << "each picture size is a run of its own";
    EXPECT_GT(CheckChannel(core, 6, false).videoFrames, 0u);
    EXPECT_GT(CheckChannel(core, 7, false).videoFrames, 0u);
    for (uint32_t silent : {1u, 2u, 4u, 5u}) {
        EXPECT_TRUE(core.Index(silent).empty()) << "channel " << silent;
    }
}

// A password with every character that ends or splits a URL's parts, as it
// is and percent-encoded, on every path that logs a camera's URL: malformed,
// refused, no such stream, wrong password. No trace of the user information
// in the log, the stand-in's output or any file of the core.
TEST(CameraPlugin, CredentialsWithURLDelimitersNeverLeak)
{
    SKIP_UNDER_TSAN();
    CameraServer server("h264", {"--locked-camera"});
    ASSERT_TRUE(server.ready()) << server.process().Output() << server.process().Errors();
    const std::string user = "Kvuser";
    const std::string plain = "Zqp/a@s:s%w#o?rd";
    const std::string encoded = "Zqp%2Fa%40s%3As%25w%23o%3Frd";
    std::vector<std::string> options;
    int camera = 0;
    for (const std::string& password : {plain, encoded}) {
        const std::string credentials = user + ":" + password + "@";
        for (const std::string& url :
             {"rtsp//" + credentials + "127.0.0.1/x", "rtsp://" + credentials + "127.0.0.1:1/none",
              server.Url("nothing", credentials), server.Url("locked", credentials)}) {
            options.insert(options.end(), {"--camera", "c" + std::to_string(++camera) + "=" + url});
        }
    }
    CameraCore core(options);
    ASSERT_TRUE(core.process().WaitForOutput("camera c8: cannot record", seconds(60))) << core.process().Output();
    std::this_thread::sleep_for(seconds(3));  // retries happen meanwhile
    ASSERT_EQ(0, core.Stop()) << core.process().Output();

    const std::string output = core.process().Output() + core.process().Errors();
    for (const char* trace : {"Kvuser", "Zqp"}) {
        EXPECT_EQ(std::string::npos, output.find(trace)) << trace << " in " << output;
        EXPECT_EQ(0, std::system(("! grep -r -a -q " + std::string(trace) + " " + core.WorkDir()).c_str()))
            << trace << " in a file under " << core.WorkDir();
    }
    EXPECT_EQ(2u, Count(output, ": malformed URL (malformed URL) (expected")) << output;
    EXPECT_EQ(2u, Count(output, "cannot record rtsp://127.0.0.1:1/none: Connection refused")) << output;
    EXPECT_EQ(2u, Count(output, "/nothing: no such stream (404)")) << output;
    EXPECT_EQ(2u, Count(output, "/locked: access denied (401)")) << output;
}

// The own RTSP reader against a camera that spoils its interleaved stream and
// then cuts it mid-frame, and against one whose session it cannot set up;
// a clean camera records beside them, undisturbed.
TEST(CameraPlugin, OwnReaderResynchronisesOnGarbageReconnectsAfterACutAndFallsBackForACameraItCannotTake)
{
    SKIP_UNDER_TSAN();
    const char* path = std::getenv("DVRCORE_RTSP_READER");
    if (path != nullptr && std::string(path) == "libavformat") {
        GTEST_SKIP() << "a test of the own reader";
    }
    CameraServer server("h264", {});
    ASSERT_TRUE(server.ready()) << server.process().Output() << server.process().Errors();
    SpoilingProxy garbage(server.port(), SpoilingProxy::Mode::kGarbage);
    SpoilingProxy refusing(server.port(), SpoilingProxy::Mode::kRefuseOwnReader);
    const std::string refusedUrl = "rtsp://127.0.0.1:" + refusing.port() + "/cam1";
    CameraCore core({"--camera", "spoiled=rtsp://127.0.0.1:" + garbage.port() + "/cam1", "--camera",
                     "refused=" + refusedUrl, "--camera", "clean=" + server.Url("cam2")});
    for (const char* name : {"spoiled", "refused", "clean"}) {
        ASSERT_TRUE(core.process().WaitForOutput(std::string("camera ") + name + ": recording", seconds(60)))
            << core.process().Output();
    }
    for (int waited = 0; garbage.spoiled() < 8 && waited < 300; ++waited) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_GE(garbage.spoiled(), 8);
    garbage.CutMidFrame();
    ASSERT_TRUE(core.process().WaitForOutput("camera spoiled: stream lost", seconds(30))) << core.process().Output();
    ASSERT_TRUE(core.process().WaitForOutput("camera spoiled: recording again", seconds(40)))
        << core.process().Output();
    std::this_thread::sleep_for(seconds(2));
    ASSERT_EQ(0, core.Stop()) << core.process().Output();

    const std::string output = core.process().Output();
    EXPECT_EQ(1u, Count(output, "camera spoiled: bytes between interleaved frames skipped")) << output;
    EXPECT_EQ(1u, Count(output, "camera spoiled: stream lost")) << output;
    EXPECT_EQ(1u, Count(output, "camera refused: reading " + refusedUrl +
                                    " through libavformat's RTSP client instead of the own reader: unreadable answer "
                                    "to OPTIONS"))
        << output;
    EXPECT_EQ(0u, Count(output, "camera spoiled: reading")) << "garbage is no reason to fall back: " << output;
    EXPECT_EQ(0u, Count(output, "camera clean: reading")) << output;
    EXPECT_EQ(0u, Count(output, "camera refused: stream lost")) << output;
    EXPECT_EQ(0u, Count(output, "camera clean: stream lost")) << output;
    EXPECT_EQ(std::string::npos, output.find("leaked by plugins")) << output;
    EXPECT_GE(core.Index(0).size(), 50u);
    const ChannelCheck refused = CheckChannel(core, 1, false);
    EXPECT_EQ(1u, refused.runs.size());
    EXPECT_GT(refused.videoFrames, 50u);
    EXPECT_EQ(1u, CheckChannel(core, 2, false).runs.size()) << "the clean camera went on undisturbed";
}

}  // namespace
