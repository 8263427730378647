/*
 * The fixed folder the sample clients write their log files into. It is a build setting
 * (QUILLON_LOG_DIR, ending in a slash, since file names are appended to it); the programs do not
 * create it, and a file that cannot be opened there is skipped.
 *
 * Only the copies of the samples built for the test suite define QUILLON_LOG_DIR_ENV, the name of
 * an environment variable that points each test at a folder of its own.
 */
#ifndef QUILLON_SAMPLES_LOGFOLDER_H
#define QUILLON_SAMPLES_LOGFOLDER_H

#include <stdlib.h>

#ifndef QUILLON_LOG_DIR
#error "QUILLON_LOG_DIR must name the log folder"
#endif

static inline const char* LogFolder(void)
{
#ifdef QUILLON_LOG_DIR_ENV
    const char* strFolder = getenv(QUILLON_LOG_DIR_ENV);
    if (strFolder && *strFolder)
        return strFolder;
#endif
    return QUILLON_LOG_DIR;
}

#endif /* QUILLON_SAMPLES_LOGFOLDER_H */
