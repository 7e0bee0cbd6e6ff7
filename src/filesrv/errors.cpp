/*
 * Defines the file server's fixed refusals as single shared Error values, plus small tests of the
 * errno carried by errors from system calls.
 */
#include "filesrv/errors.h"

#include <cerrno>

namespace qmh::filesrv {

using core::Error;

const Error ErrNoFolder = Error::New("nie ma takiego folderu");
const Error ErrOutside = Error::New("ścieżka poza udostępnionym folderem");
const Error ErrNotFound = Error::New("nie ma takiego pliku");
const Error ErrIsDir = Error::New("to jest folder, nie plik");
const Error ErrReadOnly = Error::New("folder tylko do odczytu");
const Error ErrBadRequest = Error::New("nieprawidłowe żądanie");
const Error ErrNotAllowed = Error::New("operacja wyłączona na komputerze");
const Error ErrBadName = Error::New("nieprawidłowa nazwa");
const Error ErrExists = Error::New("taka nazwa już istnieje");
const Error ErrDiskFull = Error::New("za mało miejsca na dysku komputera");
const Error ErrAccessDenied = Error::New("komputer nie pozwala odczytać tego pliku");

// An error that holds no core::Errno never matches, whatever its text.
bool HasErrno(const Error& err, int code) {
  const core::Errno* e = err.As<core::Errno>();
  return e != nullptr && e->code == code;
}

// Both EACCES and EPERM count, since the system reports a permission refusal with either one.
bool IsPermission(const Error& err) { return HasErrno(err, EACCES) || HasErrno(err, EPERM); }

}  // namespace qmh::filesrv
