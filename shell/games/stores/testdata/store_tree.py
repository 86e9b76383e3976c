#!/usr/bin/env python3
"""Builds the store trees that the scanner tests read.

Steam's library list and app manifests are written with python3-vdf, Epic's
manifests with json; executables are sparse files of the sizes the ranking
needs. With --wine the registry stores get their keys in the Wine prefix of
the Windows tests through `wine reg add`, and every path written into a file
or a value is the Windows spelling of the folder (drive Z:).

usage: store_tree.py build ROOT [--wine WINE_RUN]
       store_tree.py clean ROOT [--wine WINE_RUN]
"""
import json
import os
import shutil
import subprocess
import sys

import vdf

MB = 1024 * 1024


def win(path):
    return "Z:" + path.replace("/", "\\")


class Tree:
    def __init__(self, root, windows):
        self.root = root
        self.windows = windows

    def path(self, *parts):
        return os.path.join(self.root, *parts)

    def spelt(self, *parts):
        """A folder as the store writes it on the platform under test."""
        p = self.path(*parts)
        return win(p) if self.windows else p

    def exe(self, rel, size, elf=False, mode=0o644):
        p = self.path(rel)
        os.makedirs(os.path.dirname(p), exist_ok=True)
        with open(p, "wb") as f:
            if elf:
                f.write(b"\x7fELF\x02\x01\x01")
        os.truncate(p, size)
        os.chmod(p, mode)

    def folder(self, rel):
        os.makedirs(self.path(rel), exist_ok=True)

    def text(self, rel, content):
        p = self.path(rel)
        os.makedirs(os.path.dirname(p), exist_ok=True)
        with open(p, "w", encoding="utf-8", newline="\n") as f:
            f.write(content)

    def vdf(self, rel, data):
        self.text(rel, vdf.dumps(data, pretty=True))


def build_steam(t):
    apps = "steam/steamapps"
    # The main library is listed again in the library list, as Steam does.
    t.vdf(apps + "/libraryfolders.vdf", {"libraryfolders": {
        "0": {"path": t.spelt("steam"), "label": "", "contentid": "1", "apps": {"100": "1", "101": "1"}},
        "1": {"path": t.spelt("lib2"), "label": "Zweite", "apps": {"200": "1"}},
    }})
    t.vdf(apps + "/appmanifest_100.acf", {"AppState": {
        "appid": "100", "name": 'Star "Pilot" 2', "installdir": "StarPilot2"}})
    t.exe(apps + "/common/StarPilot2/sp2.exe", 20 * MB)
    t.exe(apps + "/common/StarPilot2/starpilot2.exe", 1 * MB)
    # The first "name" is empty; the key "InstallDir" is spelt in other case.
    t.vdf(apps + "/appmanifest_101.acf", {"AppState": {
        "appid": "101", "name": "", "InstallDir": "Moonrise", "UserConfig": {"name": "Moonrise"}}})
    t.exe(apps + "/common/Moonrise/Moonrise.exe", 2 * MB)
    t.exe(apps + "/common/Moonrise/unins000.exe", 9 * MB)
    # A backslash in a title is written doubled.
    t.vdf(apps + "/appmanifest_107.acf", {"AppState": {
        "appid": "107", "name": "Back\\Slash", "installdir": "BackSlash"}})
    t.exe(apps + "/common/BackSlash/BackSlash.exe", 3 * MB)
    # Two titles for one folder's two executables.
    t.vdf(apps + "/appmanifest_108.acf", {"AppState": {
        "appid": "108", "name": "Different Title", "installdir": "Twin"}})
    t.exe(apps + "/common/Twin/Twin.exe", 1 * MB)
    t.exe(apps + "/common/Twin/DifferentTitle.exe", 1 * MB)
    # Not manifests of the client: other case of the name or of the extension.
    t.vdf(apps + "/AppManifest_102.acf", {"AppState": {"name": "Capital A", "installdir": "Capital"}})
    t.vdf(apps + "/appmanifest_103.ACF", {"AppState": {"name": "Capital Ext", "installdir": "Capital"}})
    t.exe(apps + "/common/Capital/Capital.exe", MB)
    # No install folder name; a folder that is missing; a name that leaves the library.
    t.vdf(apps + "/appmanifest_104.acf", {"AppState": {"name": "No Folder"}})
    t.vdf(apps + "/appmanifest_105.acf", {"AppState": {"name": "Gone", "installdir": "Gone"}})
    t.vdf(apps + "/appmanifest_106.acf", {"AppState": {"name": "Outside", "installdir": "../../drive"}})
    t.vdf("lib2/steamapps/appmanifest_200.acf", {"AppState": {"name": "Second Library", "installdir": "Second"}})
    t.exe("lib2/steamapps/common/Second/Second.exe", MB)

    # The older library list: numbered values without "path".
    t.vdf("steam_old/steamapps/libraryfolders.vdf", {"LibraryFolders": {
        "TimeNextStatsReport": "1700000000", "ContentStatsID": "-4711", "1": t.spelt("lib3")}})
    t.vdf("lib3/steamapps/appmanifest_300.acf", {"AppState": {"name": "Old Library", "installdir": "Old"}})
    t.exe("lib3/steamapps/common/Old/Old.exe", MB)


def build_epic(t):
    m = "epic/Manifests/"
    games = "epic/Games/"

    def item(name, data):
        t.text(m + name, json.dumps(data, indent=4))

    item("A1.item", {"bIsApplication": True, "DisplayName": "Cinder Road", "InstallLocation": t.spelt(games + "Cinder"),
                     "LaunchExecutable": "Bin/Win64/Cinder.exe"})
    t.exe(games + "Cinder/Bin/Win64/Cinder.exe", MB)
    t.exe(games + "Cinder/Huge.exe", 50 * MB)
    item("B2.item", {"bIsApplication": True, "DisplayName": "Glass Tide", "InstallLocation": t.spelt(games + "GlassTide"),
                     "LaunchExecutable": ""})
    t.exe(games + "GlassTide/GlassTide.exe", MB)
    # A mistyped field: the manifest is left out, the others are not.
    item("C3.item", {"bIsApplication": "true", "DisplayName": "Typo", "InstallLocation": t.spelt(games + "Typo")})
    t.exe(games + "Typo/Typo.exe", MB)
    # The named executable is missing: left out although the folder holds others.
    item("D4.item", {"bIsApplication": True, "DisplayName": "Missing Launch", "InstallLocation": t.spelt(games + "Missing"),
                     "LaunchExecutable": "Missing.exe"})
    t.exe(games + "Missing/Other.exe", MB)
    item("E5.item", {"bIsApplication": True, "bIsIncompleteInstall": True, "DisplayName": "Half",
                     "InstallLocation": t.spelt(games + "GlassTide")})
    item("F6.ITEM", {"bIsApplication": True, "DisplayName": "Capital", "InstallLocation": t.spelt(games + "GlassTide")})
    item("G7.item", {"DisplayName": "No App", "InstallLocation": t.spelt(games + "GlassTide")})
    t.text(m + "H8.item", "{ kein json")


def build_roots(t):
    t.exe("drive/Program Files/EA Games/Ember Saga/EmberSaga.exe", MB)
    t.exe("drive/Program Files/EA Games/Redist/Redist Game.exe", MB)
    t.exe("drive/Program Files (x86)/Origin Games/Old Ember/OldEmber.exe", MB)
    t.exe("drive/Amazon Games/Library/Tidal/Tidal.exe", MB)
    t.exe("profile/Amazon Games/Library/Harbor/Harbor.exe", MB)
    t.exe("drive/Riot Games/Valor/Valor.exe", MB)
    t.folder("drive/Riot Games/Empty")
    t.exe("drive/XboxGames/Skyward/Content/Skyward.exe", MB)
    t.exe("drive/XboxGames/Skyward/Skyward Big.exe", 90 * MB)
    t.exe("drive/XboxGames/NoContent/NoContent.exe", MB)
    t.exe("folders/Indie One/IndieOne.exe", MB)
    t.folder("folders/Nothing Here")


def build_registry_stores(t):
    t.exe("gog/Nebula/nebula.exe", MB)
    t.exe("gog/Quasar/bin/Quasar.exe", MB)
    t.exe("ubi/Far Horizon/FarHorizon.exe", MB)
    t.exe("rockstar/Grand Race/GrandRace.exe", MB)
    t.exe("rockstar/Launcher/Launcher Game.exe", MB)
    t.exe("bnet/Frost Arena/Frost Arena.exe", MB)
    t.exe("bnet/Battle.net/Battle.net.exe", MB)
    t.exe("bnet/Other/Other.exe", MB)


def registry_values(t):
    """(key, value name, data, type) of the registry stores and of Steam."""
    lm = "HKLM\\SOFTWARE\\"
    w32 = lm + "WOW6432Node\\"
    v = []
    for base in (w32, lm):  # one game in both views
        v.append((base + "GOG.com\\Games\\1", "gameName", "Nebula", "REG_SZ"))
        v.append((base + "GOG.com\\Games\\1", "exe", "nebula.exe", "REG_SZ"))
        v.append((base + "GOG.com\\Games\\1", "path", t.spelt("gog/Nebula"), "REG_SZ"))
    v.append((lm + "GOG.com\\Games\\2", "gameName", "", "REG_SZ"))
    v.append((lm + "GOG.com\\Games\\2", "path", t.spelt("gog/Nebula"), "REG_SZ"))
    v.append((lm + "GOG.com\\Games\\3", "gameName", "Quasar", "REG_SZ"))
    v.append((lm + "GOG.com\\Games\\3", "exe", t.spelt("gog/Quasar/missing.exe"), "REG_SZ"))
    v.append((lm + "GOG.com\\Games\\3", "path", t.spelt("gog/Quasar"), "REG_SZ"))
    v.append((w32 + "Ubisoft\\Launcher\\Installs\\5", "InstallDir",
              t.spelt("ubi/Far Horizon").replace("\\", "/") + "/", "REG_SZ"))
    v.append((w32 + "Ubisoft\\Launcher\\Installs\\6", "InstallDir", "", "REG_SZ"))
    v.append((w32 + "Rockstar Games\\Grand Race", "InstallFolder", t.spelt("rockstar/Grand Race"), "REG_SZ"))
    v.append((lm + "Rockstar Games\\Grand Race", "InstallFolder", t.spelt("rockstar/Grand Race"), "REG_SZ"))
    v.append((w32 + "Rockstar Games\\Launcher", "InstallFolder", t.spelt("rockstar/Launcher"), "REG_SZ"))
    un = "Microsoft\\Windows\\CurrentVersion\\Uninstall\\"
    for key, publisher, name, folder in (
            ("Frost", "Blizzard Entertainment", "Frost Arena", t.spelt("bnet/Frost Arena") + "  "),
            ("Battle.net", "Blizzard Entertainment", "Battle.net", t.spelt("bnet/Battle.net")),
            ("Agent", "Blizzard Entertainment", "Blizzard Update Agent", t.spelt("bnet/Battle.net")),
            ("Other", "Someone Else", "Other", t.spelt("bnet/Other"))):
        v.append((w32 + un + "VarnixTest" + key, "Publisher", publisher, "REG_SZ"))
        v.append((w32 + un + "VarnixTest" + key, "DisplayName", name, "REG_SZ"))
        v.append((w32 + un + "VarnixTest" + key, "InstallLocation", folder, "REG_SZ"))
    # Steam writes its folder with forward slashes and its own letter case.
    steam = "z:" + t.spelt("steam")[2:].replace("\\", "/")
    v.append(("HKCU\\Software\\Valve\\Steam", "SteamPath", steam, "REG_SZ"))
    v.append(("HKCU\\Software\\Valve\\Steam\\Apps\\100", "Running", "1", "REG_DWORD"))
    v.append(("HKCU\\Software\\Valve\\Steam\\Apps\\101", "Running", "0", "REG_DWORD"))
    return v


REGISTRY_TOPS = [
    "HKLM\\SOFTWARE\\WOW6432Node\\GOG.com", "HKLM\\SOFTWARE\\GOG.com",
    "HKLM\\SOFTWARE\\WOW6432Node\\Ubisoft", "HKLM\\SOFTWARE\\WOW6432Node\\Rockstar Games",
    "HKLM\\SOFTWARE\\Rockstar Games", "HKCU\\Software\\Valve",
] + ["HKLM\\SOFTWARE\\WOW6432Node\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\VarnixTest" + k
     for k in ("Frost", "Battle.net", "Agent", "Other")]


def wine_reg(wine_run, *args):
    subprocess.run([wine_run, "reg"] + list(args) + ["/reg:64"], check=False,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def clean(root, wine_run):
    shutil.rmtree(root, ignore_errors=True)
    if wine_run:
        for top in REGISTRY_TOPS:
            wine_reg(wine_run, "delete", top, "/f")


def main():
    if len(sys.argv) < 3 or sys.argv[1] not in ("build", "clean"):
        print(__doc__, file=sys.stderr)
        return 2
    root = os.path.abspath(sys.argv[2])
    wine_run = sys.argv[4] if len(sys.argv) > 4 and sys.argv[3] == "--wine" else None
    clean(root, wine_run)
    if sys.argv[1] == "clean":
        return 0
    t = Tree(root, windows=wine_run is not None)
    build_steam(t)
    build_epic(t)
    build_roots(t)
    build_registry_stores(t)
    if wine_run:
        for key, name, data, kind in registry_values(t):
            wine_reg(wine_run, "add", key, "/v", name, "/t", kind, "/d", data, "/f")
    return 0


if __name__ == "__main__":
    sys.exit(main())
