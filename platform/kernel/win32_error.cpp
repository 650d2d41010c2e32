/*
 * Turns an errno passed in by the caller into a Win32 code through one stateless switch; it does
 * not read errno itself, so callers must save the value before another call changes it.
 */
#include "platform/kernel/win32_error.h"

#include <cerrno>

namespace platform::kernel {

DWORD win32ErrorFromErrno(int error, DWORD otherwise) {
    switch (error) {
    case ENOENT: return ERROR_FILE_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EROFS:
    case ELOOP: return ERROR_ACCESS_DENIED;  // ELOOP: a link where O_NOFOLLOW wants the file itself
    case ENOSPC:
    case EDQUOT: return ERROR_DISK_FULL;
    case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
    case EMFILE:
    case ENFILE: return ERROR_TOO_MANY_OPEN_FILES;
    case ENAMETOOLONG: return ERROR_FILENAME_EXCED_RANGE;
    case ETIMEDOUT: return ERROR_TIMEOUT;
    default: return otherwise;
    }
}

}  // namespace platform::kernel
