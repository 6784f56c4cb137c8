#!/usr/bin/env python3
"""Adds one release to a static release feed that any static web server or CDN can serve.

The feed folder gets
  v1/client/latestVersions/release       the version list: {"data": [{"tag", "created_at"}, ...]}
  packages/TAG/velmora-PLATFORM.zip      the package: the client folder's files, paths relative to it

so the updater is built with the version API base URL pointing at the feed's root and the package
base URL at its packages/ folder. With --key (and --publish, the path of velmora-publish) the
release is made and signed by velmora-publish instead, with its signature next to the package.
"""

import argparse
import json
import os
import subprocess
import sys
import zipfile


def add_release(feed, tag, created_at, client, platform="linux", compression=zipfile.ZIP_DEFLATED):
    package_dir = os.path.join(feed, "packages", tag)
    os.makedirs(package_dir, exist_ok=True)
    package = os.path.join(package_dir, "velmora-%s.zip" % platform)
    with zipfile.ZipFile(package, "w", compression=compression) as archive:
        for root, dirs, files in os.walk(client):
            dirs.sort()
            for name in sorted(files):
                path = os.path.join(root, name)
                archive.write(path, os.path.relpath(path, client))  # keeps the Unix mode bits

    listing = os.path.join(feed, "v1", "client", "latestVersions", "release")
    os.makedirs(os.path.dirname(listing), exist_ok=True)
    versions = []
    if os.path.exists(listing):
        with open(listing, encoding="utf-8") as f:
            versions = json.load(f)["data"]
    versions = [v for v in versions if v.get("tag") != tag]
    versions.append({"tag": tag, "created_at": created_at})
    with open(listing, "w", encoding="utf-8") as f:
        json.dump({"data": versions}, f, indent=2)
        f.write("\n")
    return package


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("feed", help="the feed folder (created when missing)")
    parser.add_argument("--tag", required=True)
    parser.add_argument("--created-at", required=True, help="RFC 3339 publication time")
    parser.add_argument("--client", required=True, help="folder whose files form the package")
    parser.add_argument("--platform", default="linux", choices=["linux", "windows"])
    parser.add_argument("--key", help="secret key file: sign the release with velmora-publish")
    parser.add_argument("--publish", default="velmora-publish", help="velmora-publish to use")
    args = parser.parse_args()
    if args.key:
        return subprocess.run([args.publish, "add", args.feed, "--tag", args.tag, "--created-at",
                               args.created_at, "--client", args.client, "--key", args.key,
                               "--platform", args.platform]).returncode
    print(add_release(args.feed, args.tag, args.created_at, args.client, args.platform))
    return 0


if __name__ == "__main__":
    sys.exit(main())
