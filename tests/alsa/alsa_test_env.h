/*
 * alsa_test_env.h - the tests' ALSA configuration also for a test binary
 * started by hand: PCMs "hw:C,D" become WAV files (tests/alsa/test.conf)
 * and no sound card of the machine is reached. Call before the first ALSA
 * call of the process (alsa-lib reads its configuration once).
 */
#ifndef TQ58_ALSA_TEST_ENV_H
#define TQ58_ALSA_TEST_ENV_H

#include <cstdlib>
#include <string>

#include "box_root.h"

inline void use_test_alsa_config()
{
    if (!std::getenv("ALSA_CONFIG_PATH"))
        setenv("ALSA_CONFIG_PATH",
               ("/usr/share/alsa/alsa.conf:" + source_path("tests/alsa/test.conf")).c_str(), 1);
}

/* The WAV file that "hw:card,device" wrote under the folder out. */
inline std::string alsa_out_file(const std::string &out, int card, int device)
{
    return out + "/hw-" + std::to_string(card) + "-" + std::to_string(device) + ".wav";
}

#endif
