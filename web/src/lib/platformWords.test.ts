import { describe, expect, it } from "vitest";
import {
  callAudioRequirement,
  callAudioRequirementShort,
  keychainName,
  permissionRowWords,
  searchKeyHint,
  shortcutLabel,
} from "./platformWords";

describe("platform words", () => {
  it.each([
    // macOS keeps the stored names, "alt" read as Option.
    ["macos", "option+space", "option + space"],
    ["macos", "alt+shift+d", "Option + shift + d"],
    // Linux: the desktop's names, whatever the stored text called them.
    ["linux", "option+space", "Alt + Space"],
    ["linux", "ctrl+alt+space", "Ctrl + Alt + Space"],
    ["linux", "control+command+k", "Ctrl + Super + K"],
    ["linux", "shift+f12", "Shift + F12"],
    ["linux", "ctrl+page down", "Ctrl + Page Down"],
    ["linux", "alt+esc", "Alt + Esc"],
    ["linux", "ctrl+;", "Ctrl + ;"],
    // A platform not known yet keeps the stored text.
    ["unknown", "ctrl+alt+space", "ctrl + alt + space"],
  ])("on %s, %s reads %s", (platform, binding, label) => {
    expect(shortcutLabel(binding, platform)).toBe(label);
  });

  it("names what each platform has", () => {
    expect(searchKeyHint("macos")).toBe("⌘ K");
    expect(searchKeyHint("linux")).toBe("Ctrl K");
    expect(callAudioRequirement("macos")).toBe("Call audio requires macOS 14.2 or later.");
    expect(callAudioRequirement("linux")).toBe("Call audio needs a PulseAudio or PipeWire sound server.");
    expect(callAudioRequirementShort("macos")).toBe("Requires macOS 14.2+");
    expect(callAudioRequirementShort("linux")).toBe("Needs PulseAudio or PipeWire");
    expect(keychainName("macos")).toBe("macOS Keychain, Windows Credential Manager");
    expect(keychainName("linux")).toBe("the Secret Service keyring");
    expect(permissionRowWords("macos")).toEqual({
      microphoneDetail: "Microphone access in Privacy & Security.",
      accessibilityDetail: "Accessibility access in Privacy & Security.",
      accessibilityInstruction: "Turn on Corvale. If it’s missing, use + and select Corvale in Applications.",
    });
    for (const text of Object.values(permissionRowWords("linux"))) expect(text).not.toMatch(/macOS|Privacy & Security|System Settings/);
  });
});
