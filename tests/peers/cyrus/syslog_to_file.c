/* Preloaded into the Cyrus processes of tests/peers/cyrus.sh. Cyrus logs only through syslog(3),
 * and a test machine often has no /dev/log; this sends each line to the file named by
 * CYRUS_SYSLOG_FILE instead, for priorities up to CYRUS_SYSLOG_LEVEL (default 6, info). */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

static char ident[64] = "cyrus";

void openlog(const char *id, int option, int facility) {
    (void)option;
    (void)facility;
    if (id) strncpy(ident, id, sizeof ident - 1);
}

void closelog(void) {}

void vsyslog(int priority, const char *format, va_list arguments) {
    const char *path = getenv("CYRUS_SYSLOG_FILE");
    const char *level = getenv("CYRUS_SYSLOG_LEVEL");
    if (!path || (priority & 7) > (level ? atoi(level) : 6)) return;
    char message[4096], line[4400];
    struct timespec now;
    vsnprintf(message, sizeof message, format, arguments);
    clock_gettime(CLOCK_REALTIME, &now);
    int length = snprintf(line, sizeof line, "%ld.%03ld %s[%d] <%d> %s\n", (long)now.tv_sec,
                          now.tv_nsec / 1000000, ident, (int)getpid(), priority & 7, message);
    if (length > (int)sizeof line) length = sizeof line;
    /* One write with O_APPEND per line, so that the lines of concurrent processes stay whole. */
    int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) {
        if (write(fd, line, (size_t)length) < 0) {
        }
        close(fd);
    }
}

void syslog(int priority, const char *format, ...) {
    va_list arguments;
    va_start(arguments, format);
    vsyslog(priority, format, arguments);
    va_end(arguments);
}

void __syslog_chk(int priority, int flag, const char *format, ...) {
    (void)flag;
    va_list arguments;
    va_start(arguments, format);
    vsyslog(priority, format, arguments);
    va_end(arguments);
}

void __vsyslog_chk(int priority, int flag, const char *format, va_list arguments) {
    (void)flag;
    vsyslog(priority, format, arguments);
}

/* A test server keeps nothing across runs: its writes need not reach the disk before it goes on.
 * Cyrus syncs after every database and mailbox change, which on a busy machine makes each mailbox
 * creation take a tenth of a second. */
int fsync(int fd) {
    (void)fd;
    return 0;
}

int fdatasync(int fd) {
    (void)fd;
    return 0;
}
