"""Command line: write the sources embedded in a program into a directory."""

import argparse

from library.python.sfx.extract_program import extract_program_sources


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('program', help='binary python program path')
    parser.add_argument('-o', '--output', help='output directory', default='.')
    parser.add_argument('-s', '--symlink', help='source root to symlink to')
    parser.add_argument('--keep_src_path', action='store_true', default=False)
    args = parser.parse_args()
    extract_program_sources(args.program, args.output, args.symlink, args.keep_src_path)


if __name__ == '__main__':
    main()
