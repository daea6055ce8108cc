# Sourced by the build scripts: the project's Python first on PATH, and ccache
# set to reuse objects across clones in other folders (CI builds a fresh clone).
ORRINDB_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
export ORRINDB_VENV=${ORRINDB_VENV:-$ORRINDB_ROOT/.venv}
export PATH="$ORRINDB_VENV/bin:$PATH"
export CCACHE_BASEDIR=$ORRINDB_ROOT
export CCACHE_NOHASHDIR=1
export CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-20G}
