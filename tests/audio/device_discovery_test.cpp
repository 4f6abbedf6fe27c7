/*
 * Checks how an input device is picked and how the inputs are listed, against a device table held
 * in memory. A test fills an AudioBackendStandin, where a device's position in the table is its
 * index, runs the function and compares the result together with the text written to stderr. A
 * pick also reports through a debug callback, which pick() collects. Failures set on the backend
 * must end in a log line and an empty result, not in an exception.
 */
#include "audio/device_discovery.h"

#include <gtest/gtest.h>

#include "audio/audio_backend_standin.h"

namespace {

using nalfor::audio::AudioBackendStandin;
using nalfor::audio::DeviceStandin;
namespace audio = nalfor::audio;

// The third field is the number of input channels: two here and zero in output(), which is what
// makes a device output-only for the scan.
DeviceStandin input(std::optional<std::string> name, int host_api = 0) {
  return DeviceStandin{std::move(name), host_api, 2, 44100.0};
}
DeviceStandin output(std::string name) { return DeviceStandin{std::move(name), 0, 0, 48000.0}; }

// An empty result stands for the system default, and a usable default gives the same result as
// having no input device, with no debug line in either case.
struct Pick {
  std::vector<std::string> debug;
  std::optional<int> result;
};

Pick pick(AudioBackendStandin& backend) {
  Pick p;
  p.result = audio::auto_pick_input_device(backend, [&](const std::string& m) { p.debug.push_back(m); });
  return p;
}

// Hints are looked for without regard to case. "Webcam Mic (USB)" matches through "mic " because a
// space stands before the parenthesis, whereas "USB MIC" ends right after the word and falls back
// to the first input.
TEST(AutoPick, ChoosesBetweenTheDefaultAndTheDeviceMostLikeAMicrophone) {
  struct Case {
    const char* what;
    std::vector<DeviceStandin> devices;
    // This is an index into devices, which may be out of range or negative; such a default counts
    // as unusable and the scan takes over.
    std::optional<int> default_input;
    std::optional<int> expected;
    std::vector<std::string> debug;
  } cases[] = {
      {"a usable default wins over any hint", {input("Line In"), input("Realtek Microphone")}, 0, std::nullopt, {}},
      {"no default: the first input with a hint",
       {input("Line In"), input("USB Headset")},
       std::nullopt,
       1,
       {"auto-picked input #1: USB Headset"}},
      {"the default has no input channels",
       {output("Speakers"), input("Line In"), input("Mikrofon (Array)")},
       0,
       2,
       {"auto-picked input #2: Mikrofon (Array)"}},
      {"the default index is out of range",
       {input("Line In"), input("Stereo Mix"), input("Input 3")},
       7,
       2,
       {"auto-picked input #2: Input 3"}},
      {"the default index is negative",
       {input("Line In"), input("Webcam Mic (USB)")},
       -1,
       1,
       {"auto-picked input #1: Webcam Mic (USB)"}},
      {"case does not matter",
       {input("Line In"), input("REALTEK MICROPHONE ARRAY")},
       std::nullopt,
       1,
       {"auto-picked input #1: REALTEK MICROPHONE ARRAY"}},
      {"USB MIC matches neither 'mic ' nor 'mic('",
       {input("Line In"), input("USB MIC")},
       std::nullopt,
       0,
       {"auto-picked first input #0: Line In"}},
      {"'mic(' matches",
       {input("Line In"), input("Mic(2- USB Audio)")},
       std::nullopt,
       1,
       {"auto-picked input #1: Mic(2- USB Audio)"}},
      {"the device order decides, not the hint order",
       {input("Line In"), input("Gaming Headset"), input("Microphone")},
       std::nullopt,
       1,
       {"auto-picked input #1: Gaming Headset"}},
      {"no hints: the first input device",
       {output("Speakers"), input("Line In"), input("Stereo Mix")},
       std::nullopt,
       1,
       {"auto-picked first input #1: Line In"}},
      {"an output device with a hint is skipped",
       {output("Headset Earphone"), input("Line In")},
       std::nullopt,
       1,
       {"auto-picked first input #1: Line In"}},
      {"a device without a name",
       {input(std::nullopt), input("Line In")},
       std::nullopt,
       0,
       {"auto-picked first input #0: "}},
      {"no input device at all", {output("Speakers")}, std::nullopt, std::nullopt, {}},
      {"no device at all", {}, std::nullopt, std::nullopt, {}},
  };
  for (const Case& c : cases) {
    AudioBackendStandin backend;
    backend.devices = c.devices;
    backend.default_input = c.default_input;
    ::testing::internal::CaptureStderr();
    Pick p = pick(backend);
    // Finding no device is a normal outcome, so nothing may reach stderr here; the scan failure in
    // the next test is what gets logged.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << c.what;
    EXPECT_EQ(p.result, c.expected) << c.what;
    EXPECT_EQ(p.debug, c.debug) << c.what;
  }
}

TEST(AutoPick, AFailingScanIsLoggedAndMeansTheSystemDefault) {
  AudioBackendStandin backend;
  // The name would match a hint, so an empty result can come only from the failing query.
  backend.devices = {input("Microphone")};
  backend.device_query_error = "Error querying device -1";
  ::testing::internal::CaptureStderr();
  Pick p = pick(backend);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Nalfor: device scan failed: Error querying device -1\r\n");
  EXPECT_FALSE(p.result.has_value());
  EXPECT_TRUE(p.debug.empty());
}

TEST(ListInputs, LabelsEveryInputDeviceWithItsHostApi) {
  AudioBackendStandin backend;
  // Two host APIs let the same microphone name appear twice, at indices 1 and 2, told apart by the
  // label's suffix alone. A missing name and an empty one both become "Device" plus the index.
  // Index 5 refers to a host API outside this list and gets no suffix.
  backend.host_apis = {"MME", "Windows WDM-KS"};
  backend.devices = {
      output("Speakers"), input("Headset Microphone"), input("Headset Microphone", 1), input(std::nullopt, 1),
      input(""),          input("Odd API", 5)};
  auto list = audio::list_input_devices(backend);
  std::vector<std::pair<int, std::string>> expected = {
      {1, "Headset Microphone [MME]"},
      {2, "Headset Microphone [Windows WDM-KS]"},
      {3, "Device 3 [Windows WDM-KS]"},
      {4, "Device 4 [MME]"},
      {5, "Odd API"},  // its host API cannot be looked up
  };
  EXPECT_EQ(list, expected);
}

TEST(ListInputs, FailuresAreLoggedAndGiveAnEmptyList) {
  struct Case {
    std::optional<std::string> device_error, host_api_error;
    std::string log;
  } cases[] = {
      {"Error querying device 0", std::nullopt, "Nalfor: failed to enumerate mics: Error querying device 0\r\n"},
      {std::nullopt, "PortAudio not initialized", "Nalfor: failed to enumerate mics: PortAudio not initialized\r\n"},
  };
  for (const Case& c : cases) {
    AudioBackendStandin backend;
    backend.devices = {input("Microphone")};
    backend.device_query_error = c.device_error;
    // An error from the host API query empties the whole list, unlike the unknown host API index
    // above, which costs one device its suffix.
    backend.host_api_error = c.host_api_error;
    ::testing::internal::CaptureStderr();
    EXPECT_TRUE(audio::list_input_devices(backend).empty());
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.log);
  }
  // A table without inputs also gives an empty list, though nothing has failed.
  AudioBackendStandin none;
  none.devices = {output("Speakers")};
  EXPECT_TRUE(audio::list_input_devices(none).empty());
}

}  // namespace
