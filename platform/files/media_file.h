// One open file of the services: what every I/O procedure answers to. Each
// call returns 0 or an error value and, on failure, the reason in why.
#pragma once

#include <string>

#include "mmio.h"

namespace mmio_detail {

class MediaFile {
 public:
  virtual ~MediaFile() = default;
  virtual ULONG Create(const char* path, const MMIOINFO& info, std::string& why) = 0;
  virtual ULONG SelectTrack(LONG track, std::string& why) {
    why = "the file has no tracks";
    (void)track;
    return MMIOERR_INVALID_TRACK;
  }
  virtual ULONG SetHeader(const void* header, LONG length, std::string& why) = 0;
  virtual ULONG SendMessage(USHORT message, PVOID param1, LONG param2, std::string& why) {
    (void)message, (void)param1, (void)param2;
    why = "the file's I/O procedure does not take message " + std::to_string(message);
    return MMIOERR_UNSUPPORTED_MESSAGE;
  }
  virtual ULONG Write(const BYTE* data, LONG length, std::string& why) {
    (void)data, (void)length;
    why = "the file takes no data through mmioWrite";
    return MMIOERR_UNSUPPORTED_MESSAGE;
  }
  // The part of a close that completes the file's own structure (a movie's
  // index and header), before its data goes to the disk: a failure here is
  // known before the seconds the sync of a large file can take. Close does
  // it where it was not done.
  virtual ULONG Finish(std::string& why) {
    (void)why;
    return 0;
  }
  // Brings the sizes in the file up to the data written, and with sync the
  // data to the disk. Used by the exit hook; never fails loudly.
  virtual void Refresh(bool sync) = 0;
  // A movie of the process has written a record: a file written alongside it
  // brings its sizes up to what it holds, so the two agree after a kill.
  virtual void FollowMovieRecord() {}
  // Completes the file and closes it.
  virtual ULONG Close(std::string& why) = 0;
};

}  // namespace mmio_detail
