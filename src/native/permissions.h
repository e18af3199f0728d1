#pragma once
// The platform's privacy permissions as the rest of the program reads them. So far this holds the
// microphone authorisation's interface only; its simulated and Linux implementations, and the
// factory that registers them, come with the permission commands.
//
// The implementation is registered as managed state `MicrophonePermission`. Until it is, callers
// count the status as unknown, which is never "granted": the microphone level preview is refused
// ("Allow microphone access to try the live meter. Practice controls are still available.").
namespace corvale::native::permissions {

class MicrophonePermission {
 public:
  virtual ~MicrophonePermission() = default;
  // As the platform numbers it: 0 not determined, 1 restricted, 2 denied, 3 granted. Never
  // prompts the user and never fails.
  virtual int status() const = 0;
};

}  // namespace corvale::native::permissions
