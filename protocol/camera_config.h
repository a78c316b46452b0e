// How the parent service tells the RTSP camera plugin which cameras to pull.
//
// At Open the camera plugin sends kCameraConfigRequest (header only) to the
// parent. The parent answers with one kCameraConfigure packet per camera,
// addressed to the camera plugin's provider index, and may send more at any
// time: a packet for a channel that runs replaces that camera, one with
// `enabled` 0 stops it. Host byte order, like every packet on the link.
//
// The URL may carry credentials (rtsp://user:password@host/path). They stay
// inside the camera plugin: logs, names and documents show the URL through
// UrlWithoutCredentials only.
#ifndef DVRCORE_PROTOCOL_CAMERA_CONFIG_H
#define DVRCORE_PROTOCOL_CAMERA_CONFIG_H

#include <cstdint>
#include <string>

#include "camera_stream.h"
#include "plugin_api.h"

namespace dvrexample {

constexpr uint32_t kCameraIndex = PROVIDER_INDEX(kCameraId);

constexpr uint32_t kCameraConfigRequest = 0x4301;  // camera plugin to parent, header only
constexpr uint32_t kCameraConfigure = 0x4302;      // parent to camera plugin, header and CameraConfig

enum class CameraTransport : uint32_t { kTcp = 0, kUdp = 1 };  // how RTP travels

struct CameraConfig {
    uint32_t channel;  // 0..kMaxCameras-1
    uint32_t enabled;  // 0 stops the camera of this channel
    CameraTransport transport;
    uint32_t silenceSeconds;  // no frame for this long counts as lost; 0: 5 s
    char name[48];            // zero-terminated, no credentials
    char url[1024];           // zero-terminated rtsp:// or rtsps:// URL
};
static_assert(sizeof(CameraConfig) == 1088, "CameraConfig layout");

struct CameraConfigPacket {
    IpcPacketHeader header;
    CameraConfig config;
};
static_assert(sizeof(CameraConfigPacket) == IPC_HEADER_SIZE + sizeof(CameraConfig), "no padding");

// The URL with any user name and password removed: rtsp://host:port/path.
inline std::string UrlWithoutCredentials(const std::string& url)
{
    const std::string::size_type scheme = url.find("://");
    if (scheme == std::string::npos) {
        return url.find('@') == std::string::npos ? url : "(malformed URL)";
    }
    // The user information ends at the last '@': a password may hold '/',
    // '?' or '#' that were not percent-encoded.
    const std::string::size_type hostStart = scheme + 3;
    const std::string::size_type at = url.rfind('@');
    if (at == std::string::npos || at < hostStart) {
        return url;
    }
    return url.substr(0, hostStart) + url.substr(at + 1);
}

}  // namespace dvrexample

#endif  // DVRCORE_PROTOCOL_CAMERA_CONFIG_H
