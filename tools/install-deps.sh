#!/usr/bin/env bash
# Installs every Debian package the build and the tests need. Idempotent:
# packages already present are skipped, and apt is not touched at all when
# nothing is missing.
set -euo pipefail

PACKAGES=(
  # toolchain
  build-essential cmake ninja-build ccache pkg-config git lld
  clang libclang-rt-14-dev llvm
  # the C++ formatting check of the test command
  clang-format-16
  # native tests and benchmarks
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  # core library and codecs
  libdouble-conversion-dev libzstd-dev zstd libbrotli-dev brotli
  liblz4-dev lz4 libsnappy-dev liblzma-dev lzma-dev xz-utils
  libbz2-dev bzip2 zlib1g-dev libxxhash-dev libjemalloc-dev
  # framework base: stack traces, and the libraries its benchmarks compare against
  libunwind-dev libfmt-dev libabsl-dev
  # fiber and KSON benchmarks compare against these
  libboost-context-dev rapidjson-dev libyajl-dev libmsgpack-dev libmsgpack-cxx-dev
  # the JSON conversion benchmark also compares against simdjson
  libsimdjson-dev
  # the processor check runs under an emulated older processor in its test
  qemu-user
  # embedded interpreter
  python3.11 python3.11-dev libpython3.11-dev libexpat1-dev libffi-dev
  libssl-dev libsqlite3-dev ca-certificates
  # the interpreter's own test modules, run inside the executable (cpython/* tests);
  # installing it brings python3.11 to its version
  libpython3.11-testsuite
  # native symbol tables of the executable (libuuid, libmagic), the import benchmark,
  # private mount namespaces in the tests of the self-contained executable
  uuid-dev libmagic-dev hyperfine valgrind util-linux
  # wire schemas
  protobuf-compiler protobuf-compiler-grpc libprotobuf-dev libprotoc-dev libgrpc++-dev
  # the stored copy of the Python protobuf extension binds to the programs' own protobuf
  patchelf
  # third-party Python packages embedded into the executable
  python3-pytest python3-six python3-yaml python3-requests python3-urllib3
  python3-idna python3-charset-normalizer python3-protobuf python3-grpcio
  python3-aiohttp python3-yarl python3-multidict python3-frozenlist
  python3-aiosignal python3-async-timeout python3-attr python3-pluggy
  python3-iniconfig python3-py python3-packaging python3-chardet
  # utility modules: SSH signing and the vault client, retries of the umbrex
  # client, build information, package resources
  python3-paramiko python3-cryptography python3-bcrypt python3-nacl python3-cffi-backend
  python3-tenacity python3-future python3-pkg-resources
  # cluster-suite packages: cooperative clients, greenlets, msgpack registry answers
  python3-gevent python3-greenlet python3-zope.event python3-zope.interface python3-msgpack
  # the storage-system client's progress bars (zr.packages), the pickling of user
  # functions for jobs, and the FUSE bindings (with their library) of its file-system view
  python3-tqdm python3-dill python3-fusepy libfuse2
  # host expressions (lexer and parser built at run time), DNS service records, system figures
  python3-ply python3-dnspython python3-psutil
  # their PAM test loads the PAM library and its pam_deny/pam_permit modules
  libpam0g libpam-modules
  # their tests: keys made with the OpenSSL and OpenSSH tools, a file system
  # with shared extents for the cloning test
  openssl openssh-client xfsprogs
  # the test library's process helpers list and kill process trees (ps, pgrep)
  procps
  # the lock-free multi-consumer queue under the thread pools' invoker queue
  libconcurrentqueue-dev
  # the Brisk benchmark compares against Avro's C library
  libavro-dev
  # task-service common library: ZooKeeper client, process table, ISO 8601 dates of the
  # API description, coloured script logs, reStructuredText rendering (with roman numerals)
  python3-kazoo python3-psutil python3-aniso8601 python3-colorlog python3-docutils python3-roman
  # ... its tests: CRC reference values (run under Debian's interpreter, not embedded),
  # the envelope decrypted with the OpenSSL tool
  python3-crcmod
  # the log manager benchmark compares against spdlog's asynchronous logger
  libspdlog-dev
  # the test command's static check of the Python sources
  python3-pyflakes
  # task-service documents (object-document mapper over MongoDB) and blob storage over S3
  python3-mongoengine python3-pymongo python3-bson python3-gridfs
  python3-boto3 python3-botocore python3-s3transfer python3-jmespath python3-dateutil
  # ... their tests: an in-memory MongoDB (loaded from the system's installation by the
  # tests, not embedded)
  python3-mongomock python3-sentinels
  # the native KSON module's extension classes; its benchmark compares against ujson
  python3-cxx-dev python3-ujson
  # zivozer framework: log records of ZR jobs (jsonpickle), run-graph pictures (the
  # Python bindings and the dot program they run), tracebacks of failed child runs
  # rebuilt from their text (tblib)
  python3-jsonpickle python3-graphviz graphviz python3-tblib
  # task-service SDK: its VCS clients are tested against local repositories
  subversion mercurial
  # ... and the monorepository client's diagnostics: Subversion processes traced, the
  # traffic to its servers captured
  strace tcpdump
  # ... and its Python package installs: virtual environments made by the virtualenv module
  python3-virtualenv
)

# One query for the whole list: a query per package costs seconds on every build.
declare -A installed=()
while read -r name; do
  installed[$name]=1
done < <(dpkg-query -W -f='${Package} ${Status}\n' "${PACKAGES[@]}" 2>/dev/null |
  awk '$2 == "install" && $3 == "ok" && $4 == "installed" { print $1 }')
missing=()
for p in "${PACKAGES[@]}"; do
  if [ -z "${installed[$p]:-}" ]; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "install-deps: installing ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}"
