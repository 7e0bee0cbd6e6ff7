/*
 * Defines the one error value reported at a stream's end.
 */
#include "core/msgstream.h"

namespace qmh::core {

const Error kStreamClosed = Error::New("stream closed");

}  // namespace qmh::core
