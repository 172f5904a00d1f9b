"""The release tools' one package: one module per command, run through its
entry in tools/, which puts this package's folder on the path. What each
module holds: docs/building.md, "What the make targets run", under the
README's Layout.
"""
