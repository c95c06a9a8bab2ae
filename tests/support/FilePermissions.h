#pragma once

// File permissions that hold for root too: tests that need the file system to
// refuse something (a folder without write permission, a file that may not be
// read) run the same way for every user.

#include <juce_core/juce_core.h>

#include <gtest/gtest.h>

#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace testsupport
{
    /** While it lives, the file system checks this thread's access against the
        files' permissions as it does for a normal user: root's capabilities to
        read, write and search regardless of them are set aside (only from the
        effective set, so they come back). For a normal user it changes nothing.
        Capabilities belong to each thread, so the rest of the program keeps its
        own.
    */
    class PermissionsApply
    {
    public:
        PermissionsApply()
        {
            header.version = _LINUX_CAPABILITY_VERSION_3;
            header.pid = 0;

            if (syscall (SYS_capget, &header, saved) != 0)
            {
                ADD_FAILURE() << "capget failed";
                return;
            }

            __user_cap_data_struct reduced[2] = { saved[0], saved[1] };

            for (const int capability : { CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER })
                reduced[capability / 32].effective &= ~(1u << (capability % 32));

            active = syscall (SYS_capset, &header, reduced) == 0;
            EXPECT_TRUE (active) << "capset failed";
        }

        ~PermissionsApply()
        {
            if (active)
                syscall (SYS_capset, &header, saved);
        }

    private:
        __user_cap_header_struct header {};
        __user_cap_data_struct saved[2] {};
        bool active = false;

        JUCE_DECLARE_NON_COPYABLE (PermissionsApply)
    };

    /** Sets a folder's or file's permission bits, and puts the old ones back. */
    class ScopedMode
    {
    public:
        ScopedMode (const juce::File& fileToUse, mode_t mode) : file (fileToUse)
        {
            struct stat info {};
            EXPECT_EQ (lstat (path(), &info), 0) << path();
            previous = info.st_mode & 07777;
            EXPECT_EQ (chmod (path(), mode), 0) << path();
        }

        ~ScopedMode()   { chmod (path(), previous); }

    private:
        const char* path() const   { return file.getFullPathName().toRawUTF8(); }

        juce::File file;
        mode_t previous = 0;

        JUCE_DECLARE_NON_COPYABLE (ScopedMode)
    };
}
