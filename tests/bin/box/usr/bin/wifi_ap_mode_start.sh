#!/bin/bash
# Stand-in for a script of the box's platform image, linked into a box root
# at its box path: logged, then the scripted effect.
. "$(dirname "$(readlink -f "$0")")/../../../lib/standin.sh"
standin_default "$@"
