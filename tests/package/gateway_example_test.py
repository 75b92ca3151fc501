#!/usr/bin/env python3
"""The installed gateway, used as another project would: `cmake --install`
into a temporary prefix, examples/fields configured and built against it
with find_package(envpage_gateway), and the page it makes run on requests
whose environment and standard input are given exactly, its whole output
compared byte for byte."""

import os
import shutil
import sys
import tempfile

from debian_package import run_checked
from failure import require
from fields_example import check_fields_program
from runner import run_cases


def check_installed_tree(prefix, libdir):
    headers = sorted(os.listdir(os.path.join(prefix, "include", "envpage_gateway")))
    require(headers == ["gateway.h"], f"installed headers {headers}: a page gets gateway.h alone")
    for path in (f"{libdir}/libenvpage_gateway.a", f"{libdir}/cmake/envpage_gateway/envpage_gatewayConfig.cmake",
                 f"{libdir}/cmake/envpage_gateway/envpage_gatewayConfigVersion.cmake"):
        require(os.path.isfile(os.path.join(prefix, path)), f"{path} is not installed")
    program = os.path.join(prefix, "lib", "cgi-bin", "envpage")
    require(os.path.isfile(program) and os.access(program, os.X_OK), "lib/cgi-bin/envpage is not installed")


def check_header_alone(cxx, prefix, scratch):
    """gateway.h compiles with nothing included before it."""
    source = os.path.join(scratch, "header_alone.cpp")
    with open(source, "w", encoding="utf-8") as out:
        out.write('#include "gateway.h"\nvoid RenderPage() { WriteLine(EscapeHtml(request.queryString)); }\n')
    run_checked([cxx, "-std=c++17", "-fsyntax-only", "-Wall", "-Wextra", "-Werror",
                 "-I", os.path.join(prefix, "include", "envpage_gateway"), source])


def install_and_build(args):
    work = tempfile.mkdtemp(prefix="envpage-gateway-")
    try:
        prefix = os.path.join(work, "prefix")
        run_checked([args.cmake, "--install", args.build_dir, "--prefix", prefix, "--config", args.config])
        check_installed_tree(prefix, args.libdir)
        check_header_alone(args.cxx, prefix, work)

        build = os.path.join(work, "build")
        run_checked([args.cmake, "-S", args.example, "-B", build, f"-DCMAKE_PREFIX_PATH={prefix}",
                     f"-DCMAKE_CXX_COMPILER={args.cxx}", f"-DCMAKE_BUILD_TYPE={args.config}"])
        run_checked([args.cmake, "--build", build, "--config", args.config])
        program = os.path.join(build, "fields")
        require(os.access(program, os.X_OK), "the example built no fields program")

        check_fields_program(program, args.admin)
    finally:
        shutil.rmtree(work, ignore_errors=True)


def add_arguments(parser):
    parser.add_argument("--cmake", required=True)
    parser.add_argument("--build-dir", required=True, help="the envpage build folder to install from")
    parser.add_argument("--config", required=True)
    parser.add_argument("--libdir", required=True, help="CMAKE_INSTALL_LIBDIR of that build")
    parser.add_argument("--example", required=True, help="examples/fields")
    parser.add_argument("--cxx", required=True)
    parser.add_argument("--admin", required=True)


if __name__ == "__main__":
    sys.exit(run_cases([("gateway_example", install_and_build)], add_arguments))
