#pragma once

// For the test programs that put windows on the screen (the editor and the
// host tests): whether there is a display at all, and a quiet X error handler.

#include <juce_gui_basics/juce_gui_basics.h>

#include <dlfcn.h>

namespace testsupport
{
    /** Whether a display is there to open windows on (tests without one skip). */
    inline bool displayAvailable()
    {
        return juce::Desktop::getInstance().getDisplays().getPrimaryDisplay() != nullptr;
    }

    /** A virtual display without a window manager answers some of the window
        code's requests with X errors; they are harmless here and must not end
        the test program. */
    inline void ignoreXErrors()
    {
        using XErrorHandlerFunction = int (*) (void*, void*);
        using XSetErrorHandlerFunction = XErrorHandlerFunction (*) (XErrorHandlerFunction);

        if (auto* library = dlopen ("libX11.so.6", RTLD_LAZY))
        {
            if (auto* setHandler = reinterpret_cast<XSetErrorHandlerFunction> (dlsym (library, "XSetErrorHandler")))
                setHandler ([] (void*, void*) { return 0; });

            dlclose (library);
        }
    }
}
