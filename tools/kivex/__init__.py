"""The release tools' one package: the project's facts and files
(release_files, environment), the Authenticode reader (authenticode), the
pinned build root (build_root), the folders they put in place (folders),
what the commands share (steps), and one module per command (build,
rebuild, dist, sign, release, kit, verify; build_root's path, debs and
lock). The commands are run through their entry points in tools/, which
put this package's folder on the path.
"""
