#pragma once
// The pending profile-import preview, kept under its token until confirmed. The shell registers
// one, empty, at start-up.
class ProfileImportState {
 public:
  ProfileImportState() = default;
};
