#pragma once
// Recordings whose transcription failed, kept so that nothing spoken is lost:
// the newest few in a folder of their own, older ones deleted.
#include <cstddef>
#include <filesystem>

namespace nalfor::storage {

inline constexpr std::size_t FAILED_RECORDINGS_KEPT = 5;

// Moves `recording` into `folder` (made when missing) under its own name, then
// deletes all but the FAILED_RECORDINGS_KEPT newest WAV files there (by the time they were
// written, which a move keeps). Returns the new path.
// Throws std::filesystem::filesystem_error when the recording can't be moved;
// it then stays where it was.
std::filesystem::path keep_failed_recording(const std::filesystem::path& recording,
                                            const std::filesystem::path& folder);

}  // namespace nalfor::storage
