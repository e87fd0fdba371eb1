// Feeds arbitrary bytes to the remote text decoder as a file's content, then saves its own text
// back over it with each line ending and mark: decoding must either refuse the bytes as not text
// or give a text that, written again with the file's own encoding, is exactly the bytes read.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "transfer/sftp_edit.h"

namespace sftp = transfer::sftp;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  transfer::Snapshot snapshot;
  snapshot.bytes.assign(reinterpret_cast<const char*>(data), size);
  snapshot.attrs.size = size;
  snapshot.attrs.permissions = 0100644;
  snapshot.attrs.uid_gid = std::make_pair(1000u, 1000u);
  models::RemoteText doc;
  try {
    doc = transfer::document_of(snapshot);
  } catch (const transfer::RemoteTextFailure&) {
    return 0;
  }
  if (doc.line_endings == models::LineEndings::Mixed) return 0;
  try {
    auto same = transfer::prepare_save(snapshot, doc.revision, doc.text, std::nullopt);
    // The decoded text in the file's own encoding is the file: nothing to write.
    if (same.bytes) std::abort();
    for (auto endings : {models::LineEndings::Lf, models::LineEndings::Crlf, models::LineEndings::Cr})
      for (bool bom : {false, true})
        transfer::prepare_save(snapshot, doc.revision, doc.text, models::RemoteTextEncoding{endings, bom});
  } catch (const transfer::RemoteTextFailure& f) {
    // Only the size limit may refuse a text that was read.
    if (f.error.code != models::RemoteTextErrorCode::TooLarge) std::abort();
  }
  return 0;
}
