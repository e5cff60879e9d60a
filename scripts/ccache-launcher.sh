#!/bin/sh
# Compiler launcher: lets every build folder of this checkout share ccache's results.
top=$(CDPATH= cd -- "$(dirname -- "$0")/.." && pwd)
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$top}"
export CCACHE_NOHASHDIR=true
export CCACHE_SLOPPINESS="${CCACHE_SLOPPINESS:-time_macros,include_file_mtime,include_file_ctime}"
exec ccache "$@"
