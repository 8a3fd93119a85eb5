#!/usr/bin/python3
"""kardilog-init puts an empty measurement table with its DATE tag in place,
and never overwrites what exists. Checked with dbfread and dbftool, not with
the engine's own reading."""
import hashlib, os, shutil, subprocess, sys, tempfile, unittest

import dbfread

INIT, DBFTOOL = sys.argv[1], sys.argv[2]


def run(*args, env=None):
    return subprocess.run(args, capture_output=True, text=True, env=env)


def digest(path):
    with open(path, 'rb') as f:
        return hashlib.sha256(f.read()).hexdigest()


class KardilogInit(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix='kardilog-init-')
        self.folder = os.path.join(self.dir, 'a', 'Kardilog')
        self.table = os.path.join(self.folder, 'Kardilog.dbf')
        self.index = os.path.join(self.folder, 'Kardilog.mdx')

    def tearDown(self):
        shutil.rmtree(self.dir)

    def test_creates_an_empty_dbase4_table_with_its_date_tag(self):
        r = run(INIT, self.folder)
        self.assertEqual(r.returncode, 0, r.stderr)
        with open(self.table, 'rb') as f:
            header = f.read(32)
        self.assertEqual(header[0], 0x03)                        # dBase IV without memo
        self.assertEqual(int.from_bytes(header[4:8], 'little'), 0)
        self.assertEqual(header[28], 1)                          # production index present
        t = dbfread.DBF(self.table)
        fields = {f.name: (f.type, f.length, f.decimal_count) for f in t.fields}
        self.assertEqual(fields, {'DATE': ('D', 8, 0), 'HEURE': ('C', 8, 0), 'PAS': ('N', 3, 0),
                                  'PAD': ('N', 3, 0), 'POULS': ('N', 3, 0)})
        self.assertEqual(len(t), 0)
        tags = run(DBFTOOL, 'tags', self.table)
        self.assertEqual(tags.returncode, 0, tags.stderr)
        self.assertRegex(tags.stdout, r'^DATE\s+DATE\s+D\s+8')
        self.assertEqual(os.stat(self.folder).st_mode & 0o777, 0o700)

    def test_uses_the_xdg_data_folder(self):
        env = dict(os.environ, XDG_DATA_HOME=os.path.join(self.dir, 'xdg'))
        r = run(INIT, env=env)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertTrue(os.path.exists(os.path.join(self.dir, 'xdg', 'Kardilog', 'Kardilog.dbf')))

    def test_never_overwrites(self):
        self.assertEqual(run(INIT, self.folder).returncode, 0)
        r = subprocess.run([DBFTOOL, 'import', self.table, '-'], input='DATE,HEURE,PAS,PAD,POULS\n'
                           '2026-12-01,08:15:00,128,82,67\n', capture_output=True, text=True)
        self.assertEqual(r.returncode, 0, r.stderr)
        before = (digest(self.table), digest(self.index))
        r = run(INIT, self.folder)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual((digest(self.table), digest(self.index)), before)
        self.assertEqual(len(dbfread.DBF(self.table)), 1)

    def test_refuses_to_complete_what_it_did_not_make(self):
        # An index without its table, and a table whose index lacks DATE: both
        # are left exactly as they are, with a message.
        os.makedirs(self.folder)
        with open(self.index, 'wb') as f:
            f.write(b'not an index')
        r = run(INIT, self.folder)
        self.assertEqual(r.returncode, 1)
        self.assertIn('left alone', r.stderr)
        self.assertFalse(os.path.exists(self.table))
        os.remove(self.index)
        r = run(DBFTOOL, 'create', self.table, '--level', '4', 'DATE:D', 'HEURE:C:8')
        self.assertEqual(r.returncode, 0, r.stderr)
        before = digest(self.table)
        r = run(INIT, self.folder)
        self.assertEqual(r.returncode, 1)
        self.assertIn('no tag DATE', r.stderr)
        self.assertEqual(digest(self.table), before)
        self.assertFalse(os.path.exists(self.index))


if __name__ == '__main__':
    unittest.main(argv=sys.argv[:1])
