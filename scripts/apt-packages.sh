# Sourced by the set-up scripts: installs the Debian packages of a list that are not
# installed yet, as root or through sudo. Usage: install_missing NAME PACKAGE...
# Set FOREIGN_ARCH to the multiarch architectures (separated by spaces) to add before
# the package lists are read.

as_root=()
if [ "$(id -u)" -ne 0 ]; then
    as_root=(sudo)
fi

need_root() {
    if [ ${#as_root[@]} -gt 0 ] && ! command -v sudo >/dev/null; then
        echo "$1: need root or sudo for apt-get" >&2
        return 1
    fi
}

# apt-get waits for the package locks (another apt run, an unattended upgrade) instead of
# failing at once: dpkg's lock through apt's own timeout, the lists' lock (which
# "apt-get update" takes and that timeout may not cover) by trying again while the
# failure is a held lock, for up to 10 minutes.
apt_get() {
    local tries=0 out status
    while :; do
        status=0
        out=$("${as_root[@]}" apt-get -o DPkg::Lock::Timeout=600 "$@" 2>&1) || status=$?
        if [ "$status" -eq 0 ]; then
            [ -n "$out" ] && printf '%s\n' "$out"
            return 0
        fi
        if ! grep -q 'Could not get lock\|Unable to lock\|is held by process' <<<"$out" ||
            [ "$tries" -ge 120 ]; then
            printf '%s\n' "$out" >&2
            return "$status"
        fi
        [ "$tries" -eq 0 ] && echo "apt-get: waiting for another apt run to finish" >&2
        tries=$((tries + 1))
        sleep 5
    done
}

add_foreign_arches() {
    local foreign added=
    for foreign in ${FOREIGN_ARCH:-}; do
        if ! dpkg --print-foreign-architectures | grep -qx "$foreign"; then
            "${as_root[@]}" dpkg --add-architecture "$foreign"
            added=1
        fi
    done
    [ -z "$added" ]
}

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

    need_root "$name"
    export DEBIAN_FRONTEND=noninteractive
    add_foreign_arches || true
    apt_get update -qq
    apt_get install -y -qq --no-install-recommends "${missing[@]}"
    echo "$name: installed ${missing[*]}"
}

# Unpacks Debian packages into a root folder of their own instead of installing them:
# for a target whose libraries dpkg cannot install beside the machine's (a multiarch
# library must have one version across architectures, and an architecture without
# security updates falls behind). The folder is remade only when the list changes.
# Usage: unpack_sysroot NAME DIR PACKAGE...
unpack_sysroot() {
    local name=$1 dir=$2
    shift 2
    local wanted
    wanted=$(printf '%s\n' "$@")
    if [ -f "$dir/.packages" ] && [ "$(cat "$dir/.packages")" = "$wanted" ]; then
        echo "$name: $dir present"
        return 0
    fi

    need_root "$name"
    if ! add_foreign_arches || ! apt-cache show "$1" >/dev/null 2>&1; then
        apt_get update -qq
    fi
    local debs stage
    debs=$(mktemp -d)
    # apt fetches as its own unprivileged user where it can write the folder.
    if [ "$(id -u)" -eq 0 ] && id _apt >/dev/null 2>&1; then
        chown _apt "$debs"
    fi
    (cd "$debs" && apt-get download -qq "$@")
    stage="$dir.new"
    "${as_root[@]}" rm -rf "$stage"
    "${as_root[@]}" mkdir -p "$stage"
    local deb
    for deb in "$debs"/*.deb; do
        "${as_root[@]}" dpkg-deb -x "$deb" "$stage"
    done
    rm -rf "$debs"
    printf '%s\n' "$wanted" | "${as_root[@]}" tee "$stage/.packages" >/dev/null
    "${as_root[@]}" rm -rf "$dir"
    "${as_root[@]}" mv "$stage" "$dir"
    echo "$name: unpacked into $dir: $*"
}
