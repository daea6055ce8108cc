# Sourced by the build scripts: the project's Python first on PATH, and ccache
# set to reuse objects across clones in other folders (CI builds a fresh clone).
ORRINDB_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
export ORRINDB_VENV=${ORRINDB_VENV:-$ORRINDB_ROOT/.venv}
export PATH="$ORRINDB_VENV/bin:$PATH"
# A version manager's shim (pyenv) starts the command it wraps with its own
# interpreter's folder first on PATH: tests started by a shimmed ctest would
# get that python3 instead of the project's, which has the oracles' packages.
# The real cmake and ctest go on PATH behind the project's Python instead.
if command -v pyenv >/dev/null 2>&1 && [[ "$(command -v ctest)" == */shims/* ]]; then
  ORRINDB_CMAKE_BIN=$(dirname "$(pyenv which ctest 2>/dev/null)")
  [ -x "$ORRINDB_CMAKE_BIN/ctest" ] && export PATH="$ORRINDB_VENV/bin:$ORRINDB_CMAKE_BIN:$PATH"
fi
export CCACHE_BASEDIR=$ORRINDB_ROOT
export CCACHE_NOHASHDIR=1
export CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-20G}
