// Standard descriptors that are surely open.
//
// A program started with descriptor 0, 1 or 2 closed (by a daemon or a
// launcher that closes what it does not use) hands that number to the next
// file or socket it opens, and its messages then land there: in the file it
// is writing, or on the wire to a server. So both programs fill the gaps
// with /dev/null before they open anything else.
//
// Header-only and free of the rest of the library: appfresh, which links
// none of the library's code, uses it too.
#ifndef DELTAMEND_INTERNAL_BASE_STANDARD_FDS_H_
#define DELTAMEND_INTERNAL_BASE_STANDARD_FDS_H_

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace deltamend {

// Opens /dev/null for reading and writing on each of descriptors 0, 1 and 2
// that is closed; open ones are left as they are. Returns 0, or the errno of
// an open of /dev/null that failed (the descriptors from that one on may
// then still be closed). Call it before anything else is opened: open(2)
// gives the lowest free number, which is the closed one only as long as no
// other file has taken it.
inline int OpenStandardDescriptors() {
  for (int fd = 0; fd <= 2; fd++) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    int got;
    do {
      got = ::open("/dev/null", O_RDWR);
    } while (got < 0 && errno == EINTR);
    if (got < 0) return errno;
    // Another thread of the host took the number in the meantime: the slot
    // is filled all the same, and this descriptor is not needed.
    if (got > 2) ::close(got);
  }
  return 0;
}

}  // namespace deltamend

#endif  // DELTAMEND_INTERNAL_BASE_STANDARD_FDS_H_
