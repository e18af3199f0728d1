#pragma once
// Permission states of the platform: the microphone's authorisation, Accessibility trust and the
// system-audio tap. On the simulated platform all are granted at start and the `permissions`
// sim verb changes them; on Linux the microphone counts as authorised and Accessibility trust is
// the AT-SPI backend's (native/desktop/atspi.h; not trusted without a display).
//
// Owner: the desktop plugin (native/desktop.h) registers the MicrophonePermission as managed
// state. Until it is, callers count the status as unknown, which is never "granted": the
// microphone level preview is refused ("Allow microphone access to try the live meter. Practice
// controls are still available."). Safe from any thread.
#include <atomic>
#include <optional>
#include <string>
#include <string_view>

namespace corvale::native {

// The microphone authorisation of the platform, registered as managed state by its owner:
// 0 not determined, 1 restricted, 2 denied, 3 granted. Without it the status is unknown.
class MicrophonePermission {
 public:
  virtual ~MicrophonePermission() = default;
  virtual int status() const = 0;
  // Asks the user for access; the system prompts only while the status is 0 (not determined),
  // and the answer arrives later through status(). Returns at once.
  virtual void request() {}
};

class Permissions final : public MicrophonePermission {
 public:
  explicit Permissions(int microphone = 3) : microphone_(microphone) {}
  int status() const override { return microphone_.load(); }
  void set_microphone(int status) { microphone_.store(status); }
  // The simulated prompt: counted while not determined; nobody answers it.
  void request() override {
    if (microphone_.load() == 0) prompts_.fetch_add(1);
  }
  int prompts_shown() const { return prompts_.load(); }

 private:
  std::atomic<int> microphone_;
  std::atomic<int> prompts_{0};
};

// "not_determined" 0, "restricted" 1, "denied" 2, "granted" or "authorized" 3; none otherwise.
std::optional<int> microphone_status_from_name(std::string_view name);

// Accessibility trust and the system-audio tap of the simulated platform (the tap's start is
// refused while system audio is not granted; the version check still answers true).
void set_simulated_accessibility_trust(bool trusted);
void set_simulated_system_audio(bool granted);

}  // namespace corvale::native
