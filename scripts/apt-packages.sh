# Sourced by the set-up scripts: installs the Debian packages of a list that are not
# installed yet, as root or through sudo. Usage: install_missing NAME PACKAGE...
# Set FOREIGN_ARCH to add a multiarch architecture before the package lists are read.

install_missing() {
    local name=$1
    shift
    local missing=() p arch
    local native
    native=$(dpkg --print-architecture)
    for p in "$@"; do
        # A name without an architecture means the machine's own (or an "all" package);
        # with multiarch a library may be installed for the other architecture only.
        arch="$native|all"
        [[ $p == *:* ]] && arch=${p##*:}
        if ! dpkg-query -W -f='${Status}|${Architecture}\n' "$p" 2>/dev/null |
            grep -qE "^install ok installed\|($arch)\$"; then
            missing+=("$p")
        fi
    done
    if [ ${#missing[@]} -eq 0 ]; then
        echo "$name: all packages present"
        return 0
    fi

    local as_root=()
    if [ "$(id -u)" -ne 0 ]; then
        command -v sudo >/dev/null || { echo "$name: need root or sudo for apt-get" >&2; return 1; }
        as_root=(sudo)
    fi
    export DEBIAN_FRONTEND=noninteractive
    if [ -n "${FOREIGN_ARCH:-}" ] && ! dpkg --print-foreign-architectures | grep -qx "$FOREIGN_ARCH"; then
        "${as_root[@]}" dpkg --add-architecture "$FOREIGN_ARCH"
    fi
    "${as_root[@]}" apt-get update -qq
    "${as_root[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
    echo "$name: installed ${missing[*]}"
}
