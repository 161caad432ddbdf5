## keybatch as a user calls it: lists of small views of the sample photographs,
## shards, a rerun after a simulated kill, bad files, names a shell would read,
## the progress lines, and outputs equal to keyextract's and keypair's. The
## tests beside the function (in toolbox/keybatch.m) run here too.

1;
%!function names = write_views (dir, names)
%!  ## small crops of the sample photographs, one per name
%!  I = imread (file_in_loadpath ("coffee.png"));
%!  for k = 1:numel (names)
%!    f = fullfile (dir, names{k});
%!    if (! isfolder (fileparts (f)))
%!      mkdir (fileparts (f));
%!    endif
%!    imwrite (I(20 * k + (1:70), 30 * k + (1:90), :), f);
%!  endfor
%!endfunction

%!function write_list (file, lines)
%!  fid = fopen (file, "w");
%!  fprintf (fid, "%s\n", lines{:});
%!  fclose (fid);
%!endfunction

%!function names = mat_files (dir, sub)
%!  ## the .mat files under DIR, relative to it, sorted (temporary ones included)
%!  if (nargin < 2)
%!    sub = "";
%!  endif
%!  names = {};
%!  entries = readdir (fullfile (dir, sub));
%!  for k = 1:numel (entries)
%!    e = entries{k};
%!    rel = e;
%!    if (! isempty (sub))
%!      rel = [sub "/" e];
%!    endif
%!    if (any (strcmp (e, {".", ".."})))
%!      continue;
%!    elseif (isfolder (fullfile (dir, rel)))
%!      names = [names, mat_files(dir, rel)];
%!    elseif (numel (e) > 4 && strcmp (e(end-3:end), ".mat"))
%!      names{end+1} = rel;
%!    endif
%!  endfor
%!  names = sort (names);
%!endfunction

%!function check_features (matfile, imagefile, varargin)
%!  ## the stored features are keyextract's of the image, with the same options
%!  S = load (matfile);
%!  [F, D, info] = keyextract (imread (imagefile), varargin{:});
%!  assert (S.frames, F);
%!  assert (S.descrs, D);
%!  ## (time and memory are measurements, which vary from run to run)
%!  assert (rmfield (S.info, {"time", "memory"}), rmfield (info, {"time", "memory"}));
%!endfunction

%!function rmtree (d)
%!  confirm_recursive_rmdir (false, "local");
%!  rmdir (d, "s");
%!endfunction

%!function check_function_tests_of (name)
%!  [n, nmax] = test (name, "quiet", stdout);
%!  if (nmax == 0 || n != nmax)
%!    error ("%s: %d of %d tests passed", name, n, nmax);
%!  endif
%!endfunction
%!test check_function_tests_of ("keybatch");

%!test
%! ## shards: three workers share a list, each entry done by exactly one, and the
%! ## outputs hold keyextract's features (uint8 descriptors unless asked otherwise)
%! d = tempname (); mkdir (d);
%! names = write_views (d, arrayfun (@(k) sprintf ("v%02d.png", k), 1:8, "uniformoutput", false));
%! write_list (fullfile (d, "list.txt"), names);
%! out = fullfile (d, "out");
%! done = 0;
%! total = 0;
%! for k = 0:2
%!   S = keybatch ("extract", fullfile (d, "list.txt"), out, "Shard", [k 3], "Verbose", false, ...
%!                 "PeakThreshold", 0.01);
%!   assert (S.shard, [k 3]);
%!   assert ([S.skipped S.failed], [0 0]);
%!   done += S.done;
%!   total += S.total;
%!   assert (isfile (fullfile (out, sprintf ("keybatch-extract-shard-%d-of-3.log", k))));
%! endfor
%! assert ([done total], [8 8]);
%! assert (mat_files (out), strcat (sort (names), ".mat"));
%! for k = 1:8
%!   check_features (fullfile (out, [names{k} ".mat"]), fullfile (d, names{k}), ...
%!                   "PeakThreshold", 0.01, "DescriptorClass", "uint8");
%! endfor
%! ## another descriptor class passes through, as does every keyextract option
%! write_list (fullfile (d, "two.txt"), names(1:2));
%! S = keybatch ("extract", fullfile (d, "two.txt"), fullfile (d, "single"), "Verbose", false, ...
%!               "DescriptorClass", "single", "Upright", true);
%! assert (S.done, 2);
%! check_features (fullfile (d, "single", "v01.png.mat"), fullfile (d, "v01.png"), ...
%!                 "DescriptorClass", "single", "Upright", true);
%! rmtree (d);

%!function h = host_part ()
%!  ## this host's name as keybatch puts it into temporary names
%!  h = strtok (gethostname (), ".");
%!  h(! (isalnum (h) | h == "-")) = "-";
%!endfunction

%!function pid = dead_pid ()
%!  ## the process id of a process that has ended
%!  [~, out] = system ("sh -c 'echo $$'");
%!  pid = str2double (out);
%!endfunction

%!function write_bytes (f, text)
%!  fid = fopen (f, "w"); fwrite (fid, text); fclose (fid);
%!endfunction

%!test
%! ## a rerun after a kill: outputs that exist are skipped, the missing ones redone,
%! ## the temporary files of writers that are gone deleted (a process of this host
%! ## that no longer runs or whose id another process took, any writer after an
%! ## hour), those of running writers and every other file left alone
%! d = tempname (); mkdir (d);
%! names = write_views (d, {"a.png", "b.png", "sub/c.png", "sub/d.png", "e.png"});
%! write_list (fullfile (d, "list.txt"), names);
%! out = fullfile (d, "out");
%! S = keybatch ("extract", fullfile (d, "list.txt"), out, "Verbose", false);
%! assert ([S.done S.skipped S.failed], [5 0 0]);
%! ref = load (fullfile (out, "sub", "c.png.mat"));
%! ## what a kill leaves: some outputs missing, temporary files beside them
%! delete (fullfile (out, "b.png.mat"));
%! delete (fullfile (out, "sub", "c.png.mat"));
%! h = host_part ();
%! gone = dead_pid ();
%! me = strsplit (fileread ("/proc/self/stat")(rindex (fileread ("/proc/self/stat"), ")") + 2:end)){20};
%! leftovers = {fullfile(out, sprintf(".b.png.mat.tmp-%d-0-678-%s.part", gone, h)), ...
%!              fullfile(out, "sub", sprintf(".c.png.mat.tmp-%d-1-2-%s.part", gone, h)), ...
%!              fullfile(out, sprintf(".e.png.mat.tmp-%d-1%s-2-%s.part", getpid (), me, h)), ... # pid taken over
%!              fullfile(out, ".z.png.mat.tmp-1-1-1-elsewhere.part")};
%! others = {fullfile(out, sprintf(".a.png.mat.tmp-%d-%s-5-%s.part", getpid (), me, h)), ...
%!           fullfile(out, sprintf(".b.png.mat.tmp-%d-0-5-%s.part", getpid (), h)), ...
%!           fullfile(out, ".a.png.mat.tmp-5-0-5-elsewhere.part"), fullfile(out, "notes.mat"), ...
%!           fullfile(out, ".a.png.mat.tmp-x.part"), fullfile(out, ".a.png.mat.tmp-99-1.mat")};
%! for f = [leftovers, others]
%!   write_bytes (f{1}, "half a file");
%! endfor
%! system (sprintf ("touch -d '2 hours ago' '%s'", leftovers{4}));
%! S = keybatch ("extract", fullfile (d, "list.txt"), out, "Verbose", false);
%! assert ([S.done S.skipped S.failed], [2 3 0]);
%! assert (! any (cellfun (@isfile, leftovers)));
%! assert (all (cellfun (@isfile, others)));
%! redone = load (fullfile (out, "sub", "c.png.mat"));
%! assert (redone, setfield (ref, "info", setfield (setfield (ref.info, "time", redone.info.time), ...
%!                                                  "memory", redone.info.memory)));
%! ## the log holds a start line and a summary for each run
%! log = fileread (fullfile (out, "keybatch-extract-shard-0-of-1.log"));
%! assert (numel (strfind (log, "# keybatch extract started")), 2);
%! assert (! isempty (strfind (log, "# summary: done 2, skipped 3, failed 0 of 5 entries")));
%! rmtree (d);

%!test
%! ## an output that does not load (cut short, empty, without its variables: what a
%! ## full disk left) is made again, and the log says so; a good one is kept
%! d = tempname (); mkdir (d);
%! names = write_views (d, {"a.png", "b.png", "c.png", "d.png"});
%! write_list (fullfile (d, "list.txt"), names);
%! out = fullfile (d, "out");
%! keybatch ("extract", fullfile (d, "list.txt"), out, "Verbose", false);
%! good = fileread (fullfile (out, "d.png.mat"));
%! bytes = fileread (fullfile (out, "a.png.mat"));
%! write_bytes (fullfile (out, "a.png.mat"), bytes(1:floor (end / 2)));
%! write_bytes (fullfile (out, "b.png.mat"), "");
%! x = 1; save ("-v7", fullfile (out, "c.png.mat"), "x");
%! S = keybatch ("extract", fullfile (d, "list.txt"), out, "Verbose", false);
%! assert ([S.done S.skipped S.failed], [3 1 0]);
%! for k = 1:4
%!   check_features (fullfile (out, [names{k} ".mat"]), fullfile (d, names{k}), ...
%!                   "DescriptorClass", "uint8");
%! endfor
%! assert (fileread (fullfile (out, "d.png.mat")), good);
%! log = fileread (S.log);
%! assert (numel (strfind (log, "does not load")), 3);
%! assert (! isempty (strfind (log, "c.png.mat does not load (it holds no frames, descrs, info); made again")));
%! rmtree (d);

%!test
%! ## one output per file: entries naming one file are done once (whatever the
%! ## shards), entries naming different files whose outputs would be one file
%! ## fail, the later one, with the reason
%! d = tempname (); mkdir (fullfile (d, "L"));
%! parent = regexprep (d, "^/", "");
%! write_views (d, {"outside.png", "a.png"});
%! write_views (fullfile (d, "L"), {fullfile(parent, "outside.png"), "a.png", "x/b.png"});
%! lines = {"../outside.png", [parent "/outside.png"], "a.png", "./a.png", "x/../a.png", ...
%!          "x/b.png", "../L/x/b.png"};
%! write_list (fullfile (d, "L", "list.txt"), lines);
%! out = fullfile (d, "out");
%! for k = 0:2
%!   S(k + 1) = keybatch ("extract", fullfile (d, "L", "list.txt"), out, "Verbose", false, ...
%!                        "Shard", [k 3]);
%! endfor
%! assert ([sum([S.done]) sum([S.skipped]) sum([S.failed])], [3 3 1]);
%! failures = vertcat (S.failures);
%! assert (failures{1}, [parent "/outside.png"]);
%! assert (failures{2}, sprintf ("its output %s is that of entry 1 (../outside.png), which names another file: rename one of the two", ...
%!                                    fullfile (out, parent, "outside.png.mat")));
%! check_features (fullfile (out, parent, "outside.png.mat"), fullfile (d, "outside.png"), ...
%!                 "DescriptorClass", "uint8");
%! check_features (fullfile (out, "a.png.mat"), fullfile (d, "L", "a.png"), "DescriptorClass", "uint8");
%! assert (mat_files (out), sort ({[parent "/outside.png.mat"], "a.png.mat", "x/b.png.mat"}));
%! log = [arrayfun(@(k) fileread (fullfile (out, sprintf ("keybatch-extract-shard-%d-of-3.log", k))), ...
%!                0:2, "uniformoutput", false){:}];
%! assert (! isempty (strfind (log, "# x/../a.png: the same output as entry 3, made once")));
%! rmtree (d);

%!function l = text_lines (t)
%!  cut = [0, find(t == "\n"), numel(t) + 1];
%!  l = arrayfun (@(k) t(cut(k) + 1:cut(k + 1) - 1), 1:numel (cut) - 1, "uniformoutput", false);
%!endfunction

%!function ok = is_output (f)
%!  ## F (any bytes) is a file holding features
%!  [info, err] = stat (f);
%!  ok = ! err && S_ISREG (info.mode) && isfield (load (f), "descrs");
%!endfunction

%!test
%! ## names are bytes: not valid UTF-8, blanks at the end, a tab; a NUL byte fails
%! ## with its reason, and the log keeps three fields a line
%! d = tempname (); mkdir (d);
%! odd = {"caf\351.png", "trail-space.png ", "  lead.png", "t\tab.png", "\303\251t\351.png"};
%! I = imread (file_in_loadpath ("coffee.png"));
%! for k = 1:numel (odd)
%!   fid = fopen ([d "/" odd{k}], "w"); fwrite (fid, fileread (file_in_loadpath ("coffee.png"))); fclose (fid);
%! endfor
%! nul = ["a\0b.png"];
%! write_bytes (fullfile (d, "list.txt"), [strjoin([odd, {nul, "gone\351.png"}], "\n") "\n"]);
%! out = fullfile (d, "out");
%! S = keybatch ("extract", fullfile (d, "list.txt"), out, "Verbose", false);
%! assert ([S.done S.skipped S.failed], [5 0 2]);
%! assert (S.failures(:, 2), {"the name holds a NUL byte, which no file name can hold"; "file not found"});
%! for k = 1:numel (odd)
%!   assert (is_output ([out "/" odd{k} ".mat"]), odd{k});
%! endfor
%! log = text_lines (fileread (S.log));     # strsplit refuses bytes that are not UTF-8
%! failed = log(strncmp (log, "failed", 6));
%! assert (failed, {"failed\ta\\x00b.png\tthe name holds a NUL byte, which no file name can hold", ...
%!                  "failed\tgone\351.png\tfile not found"});
%! S = keybatch ("extract", fullfile (d, "list.txt"), out, "Verbose", false);
%! assert ([S.done S.skipped S.failed], [0 5 2]);
%! rmtree (d);

%!test
%! ## an image named like a temporary file keeps its output over reruns
%! d = tempname (); mkdir (d);
%! names = {".a.png.mat.tmp-1-2", "a.png", ".a.png.tmp-1-2-h.part"};
%! write_views (d, {"a.png"});
%! copyfile (fullfile (d, "a.png"), fullfile (d, names{1}));
%! copyfile (fullfile (d, "a.png"), fullfile (d, names{3}));
%! write_list (fullfile (d, "list.txt"), names);
%! out = fullfile (d, "out");
%! S = keybatch ("extract", fullfile (d, "list.txt"), out, "Verbose", false);
%! assert ([S.done S.skipped S.failed], [3 0 0]);
%! S = keybatch ("extract", fullfile (d, "list.txt"), out, "Verbose", false);
%! assert ([S.done S.skipped S.failed], [0 3 0]);
%! assert (mat_files (out), sort (strcat (names, ".mat")));
%! rmtree (d);

%!test
%! ## only the check: no entry processed, no log; a bad option refused
%! d = tempname (); mkdir (d);
%! write_views (d, {"a.png"});
%! write_list (fullfile (d, "list.txt"), {"a.png"});
%! S = keybatch ("extract", fullfile (d, "list.txt"), fullfile (d, "out"), "CheckOnly", true, "Verbose", false);
%! assert ([S.total S.done S.skipped S.failed], [1 0 0 0]);
%! assert (readdir (fullfile (d, "out")), {"."; ".."});
%! assert (! isfile (S.log));
%! rmtree (d);

%!test
%! ## bad files are logged with their reasons and the batch goes on
%! d = tempname (); mkdir (d);
%! write_views (d, {"good1.png", "good2.png"});
%! fclose (fopen (fullfile (d, "empty.png"), "w"));
%! bytes = fileread (file_in_loadpath ("coffee.png"));
%! fid = fopen (fullfile (d, "cut.png"), "w"); fwrite (fid, bytes(1:3000)); fclose (fid);
%! fid = fopen (fullfile (d, "text.png"), "w"); fputs (fid, "not an image\n"); fclose (fid);
%! imwrite (uint8 (magic (8)), fullfile (d, "tiny.png"));
%! mkdir (fullfile (d, "folder.png"));
%! symlink (fullfile (d, "loop.png"), fullfile (d, "loop.png"));
%! assert (mkfifo (fullfile (d, "fifo.png"), 600), 0);    # (opening it would wait for a writer)
%! cases = {"empty.png",   "empty file (0 bytes)"
%!          "cut.png",     "cannot read the image: "
%!          "text.png",    "cannot read the image: "
%!          "tiny.png",    "image too small: 8 x 8 pixels, at least 16 x 16 needed"
%!          "missing.png", "file not found"
%!          "folder.png",  "is a folder, not an image"
%!          "loop.png",    "cannot open the file: Too many levels of symbolic links"
%!          "fifo.png",    "is a special file (a FIFO, a device or a socket), not an image file"};
%! write_list (fullfile (d, "list.txt"), [{"good1.png"}; cases(:, 1); {"good2.png"}]);
%! out = fullfile (d, "out");
%! S = keybatch ("extract", fullfile (d, "list.txt"), out, "Verbose", false);
%! assert ([S.done S.skipped S.failed S.total], [2 0 8 10]);
%! assert (S.failures(:, 1), cases(:, 1));
%! log = strsplit (fileread (S.log), "\n");
%! failed = log(strncmp (log, "failed", 6));
%! for k = 1:rows (cases)
%!   assert (strncmp (S.failures{k, 2}, cases{k, 2}, numel (cases{k, 2})), cases{k, 1});
%!   assert (strncmp (failed{k}, sprintf ("failed\t%s\t%s", cases{k, :}), 8 + numel ([cases{k, :}])));
%! endfor
%! assert (mat_files (out), {"good1.png.mat", "good2.png.mat"});
%! ## a rerun tries the failed ones again and skips the rest
%! S = keybatch ("extract", fullfile (d, "list.txt"), out, "Verbose", false, "MinSize", 8);
%! assert ([S.done S.skipped S.failed], [1 2 7]);
%! rmtree (d);

%!test
%! ## names are data: spaces, quotes, ';', '$', patterns, a leading '-' or '~', UTF-8,
%! ## CR LF line ends, blank lines, absolute names, names climbing out of the folder
%! d = tempname (); mkdir (d); mkdir (fullfile (d, "lists"));
%! odd = {"a b.png", "it's.png", "say \"hi\".png", "x;rm -rf y.png", "$HOME.png", ...
%!        "br[0].png", "st*r?.png", "pct%d%s.png", "-j.png", "~t.png", "caf\303\251.png", ...
%!        "png:x.png", "d i r/s ub.png"};
%! write_views (d, odd);
%! lines = strcat ("../", odd);
%! lines{2} = fullfile (d, odd{2});                    # absolute
%! lines{3} = ["../lists/../" odd{3}];                 # climbs and comes back
%! text = [strjoin(lines(1:6), "\r\n") "\r\n\r\n   \n" strjoin(lines(7:end), "\n")];
%! fid = fopen (fullfile (d, "lists", "list.txt"), "w"); fputs (fid, text); fclose (fid);
%! out = fullfile (d, "o u t;$x");
%! S = keybatch ("extract", fullfile (d, "lists", "list.txt"), out, "Verbose", false);
%! assert ([S.done S.failed S.total], [13 0 13]);
%! ## a name outside the list's folder keeps its absolute path under OUTDIR
%! rel = regexprep (d, "^/", "");
%! for k = 1:numel (odd)
%!   f = fullfile (out, rel, [odd{k} ".mat"]);
%!   assert (isfile (f), f);
%!   check_features (f, fullfile (d, odd{k}), "DescriptorClass", "uint8");
%! endfor
%! assert (numel (mat_files (out)), 13);
%! rmtree (d);

%!test
%! ## progress lines with counts, images per second and the time left; the summary
%! d = tempname (); mkdir (d);
%! names = write_views (d, {"p1.png", "p2.png", "p3.png"});
%! write_list (fullfile (d, "list.txt"), [names, {"gone.png"}]);
%! txt = evalc ("S = keybatch ('extract', fullfile (d, 'list.txt'), fullfile (d, 'out'), 'Progress', 0);");
%! lines = strsplit (strtrim (txt), "\n");
%! assert (numel (lines), 4);
%! assert (regexp (lines{1}, '^keybatch extract: 1 of 4 entries \(done 1, skipped 0, failed 0\), [0-9.]+ images/s, about \d+ s left$'), 1);
%! assert (regexp (lines{3}, '^keybatch extract: 3 of 4 entries \(done 3, skipped 0, failed 0\), '), 1);
%! assert (regexp (lines{4}, '^keybatch extract: done 3, skipped 0, failed 1 of 4 entries in [0-9.]+ s; the failures are listed in .*keybatch-extract-shard-0-of-1.log$'), 1);
%! ## (shards balanced by work: the largest image and gone.png, the least work, in shard 0)
%! txt = evalc ("keybatch ('extract', fullfile (d, 'list.txt'), fullfile (d, 'out'), 'Shard', [0 2]);");
%! assert (strtrim (txt), ["keybatch extract [shard 0 of 2]: done 0, skipped 1, failed 1 of 2 entries in " ...
%!                         regexp(txt, '[0-9.]+ s;', "match"){1} " the failures are listed in " ...
%!                         fullfile(d, "out", "keybatch-extract-shard-0-of-2.log")]);
%! assert (evalc ("keybatch ('extract', fullfile (d, 'list.txt'), fullfile (d, 'out'), 'Verbose', false);"), "");
%! rmtree (d);

%!test
%! ## match: pair lines separated by a tab, by blanks, or quoted; matches as keypair's
%! ## (or keymatch's, when the toolbox has it) on the stored descriptors
%! d = tempname (); mkdir (d);
%! names = write_views (d, {"m1.png", "m 2.png", "m\"3.png", "m4.png"});
%! write_list (fullfile (d, "list.txt"), names);
%! keybatch ("extract", fullfile (d, "list.txt"), fullfile (d, "f"), "Verbose", false);
%! write_list (fullfile (d, "pairs.txt"), {"m1.png\tm 2.png", "m1.png m4.png", ...
%!             "\"m\"\"3.png\" \"m 2.png\"", "m1.png", "m1.png missing.png", "m4.png m1.png"});
%! txt = evalc ("S = keybatch ('match', fullfile (d, 'pairs.txt'), fullfile (d, 'f'), fullfile (d, 'm'), 'Progress', 0);");
%! assert ([S.done S.failed], [4 2]);
%! assert (regexp (txt, '^keybatch match: 1 of 6 entries \(done 1, skipped 0, failed 0\), [0-9.]+ pairs/s, about'), 1);
%! assert (S.failures{1, 2}, "a pair line must hold two image names");
%! assert (strncmp (S.failures{2, 2}, "no features for missing.png", 27));
%! pairs = {"m1.png", "m 2.png"; "m1.png", "m4.png"; "m\"3.png", "m 2.png"; "m4.png", "m1.png"};
%! for k = 1:rows (pairs)
%!   R = load (fullfile (d, "m", pairs{k, 1}, [pairs{k, 2} ".mat"]));
%!   A = load (fullfile (d, "f", [pairs{k, 1} ".mat"]));
%!   B = load (fullfile (d, "f", [pairs{k, 2} ".mat"]));
%!   if (exist ("keymatch"))
%!     [M, D] = keymatch (A.descrs, B.descrs, "Ratio", 0.8, "Unique", true);   # mutual by default
%!   else
%!     [M, D] = keypair (A.descrs, B.descrs, 1 / 0.8 ^ 2);
%!     D = sqrt (D);
%!   endif
%!   assert (R.matches, M);
%!   assert (R.distances, D);
%!   assert ({R.image1, R.image2}, pairs(k, :));
%!   assert (columns (M) > 0);
%!   assert (isfield (R, "inliers"), exist ("keyverify") > 0);
%! endfor
%! S = keybatch ("match", fullfile (d, "pairs.txt"), fullfile (d, "f"), fullfile (d, "m"), "Verbose", false);
%! assert ([S.done S.skipped S.failed], [0 4 2]);
%! ## the defaults given explicitly are the same settings; 'Unique' false is not
%! S = keybatch ("match", fullfile (d, "pairs.txt"), fullfile (d, "f"), fullfile (d, "m"), "Verbose", false, ...
%!               "Ratio", 0.8, "Unique", true, "Model", "fundamental");
%! assert ([S.done S.skipped S.failed], [0 4 2]);
%! fail ('keybatch ("match", fullfile (d, "pairs.txt"), fullfile (d, "f"), fullfile (d, "m"), "Unique", false, "CheckOnly", true)', ...
%!       "was made with other options: 'unique' 1 there, 0 here");
%! ## without keymatch and keyverify on the path: keypair, distances rooted
%! tb = fileparts (which ("keybatch"));
%! mkdir (fullfile (d, "alone"));
%! copyfile (which ("keybatch"), fullfile (d, "alone", "keybatch.m"));
%! copyfile (fullfile (fileparts (which ("keybatch")), "private"), fullfile (d, "alone", "private"));
%! rmpath (tb);
%! addpath (fullfile (d, "alone"));
%! unwind_protect
%!   ## (only where keymatch and keyverify live in the toolbox folder alone)
%!   plain = exist ("keymatch") + exist ("keyverify") == 0;
%!   S = keybatch ("match", fullfile (d, "pairs.txt"), fullfile (d, "f"), fullfile (d, "p"), "Verbose", false);
%!   assert ([S.done S.failed], [4 2]);
%!   for k = 1:rows (pairs) * plain
%!     R = load (fullfile (d, "p", pairs{k, 1}, [pairs{k, 2} ".mat"]));
%!     A = load (fullfile (d, "f", [pairs{k, 1} ".mat"]));
%!     B = load (fullfile (d, "f", [pairs{k, 2} ".mat"]));
%!     [M, D] = keypair (A.descrs, B.descrs, 1 / 0.8 ^ 2);
%!     assert (R.matches, M);
%!     assert (R.distances, sqrt (D));
%!     assert (! isfield (R, "inliers"));
%!   endfor
%! unwind_protect_cleanup
%!   rmpath (fullfile (d, "alone"));
%!   addpath (tb);
%! end_unwind_protect
%! rmtree (d);

%!test
%! ## match with geometric verification: keyverify's outputs are stored beside the
%! ## matches (here a stand-in keyverify and keymatch on the path record their use)
%! d = tempname (); mkdir (d); mkdir (fullfile (d, "fns"));
%! fid = fopen (fullfile (d, "fns", "keyverify.m"), "w");
%! fputs (fid, "function [T, inl, info] = keyverify (F1, F2, M, varargin)\n  T = [2 0 0; 0 2 0; 0 0 1]; inl = true (1, columns (M)); info = struct ('args', {varargin});\nend\n");
%! fclose (fid);
%! fid = fopen (fullfile (d, "fns", "keymatch.m"), "w");
%! fputs (fid, "function [M, D, R] = keymatch (D1, D2, varargin)\n  M = [1 2; 3 4]; D = [5 6]; R = [0.5 0.25];\n  if (numel (varargin) > 4), D = [7 8]; end\nend\n");
%! fclose (fid);
%! addpath (fullfile (d, "fns"));
%! unwind_protect
%!   names = write_views (d, {"v1.png", "v2.png"});
%!   write_list (fullfile (d, "list.txt"), names);
%!   keybatch ("extract", fullfile (d, "list.txt"), fullfile (d, "f"), "Verbose", false);
%!   write_list (fullfile (d, "pairs.txt"), {"v1.png v2.png"});
%!   S = keybatch ("match", fullfile (d, "pairs.txt"), fullfile (d, "f"), fullfile (d, "m"), ...
%!                 "Verbose", false, "Model", "affine", "VerifyOptions", {"MaxDistance", 2});
%!   R = load (fullfile (d, "m", "v1.png", "v2.png.mat"));
%!   assert (R.matches, [1 2; 3 4]);
%!   assert (R.distances, [5 6]);
%!   assert (R.transform, [2 0 0; 0 2 0; 0 0 1]);
%!   assert (R.inliers, true (1, 2));
%!   assert (R.verify.args, {"Score", [0.5 0.25], "Model", "affine", "MaxDistance", 2});
%!   S = keybatch ("match", fullfile (d, "pairs.txt"), fullfile (d, "f"), fullfile (d, "m2"), ...
%!                 "Verbose", false, "Verify", false, "MatchOptions", {"Unique", true});
%!   R = load (fullfile (d, "m2", "v1.png", "v2.png.mat"));
%!   assert (R.distances, [7 8]);
%!   assert (! isfield (R, "inliers"));
%! unwind_protect_cleanup
%!   rmpath (fullfile (d, "fns"));
%!   rmtree (d);
%! end_unwind_protect

%!test
%! ## pairs lines: quoted names beside tabs and blanks, each line read whole or
%! ## refused with the reason; a failing pair logs three fields
%! d = tempname (); mkdir (d);
%! names = write_views (d, {"p1.png", "p 2.png", "p\"3.png", "p4.png"});
%! write_list (fullfile (d, "list.txt"), names);
%! keybatch ("extract", fullfile (d, "list.txt"), fullfile (d, "f"), "Verbose", false);
%! cases = {"\"p1.png\"\t\"p 2.png\"",      "p1.png", "p 2.png"
%!          "p1.png\t\"p\"\"3.png\"",       "p1.png", "p\"3.png"
%!          "\t p1.png\t\tp4.png",          " p1.png", "p4.png"
%!          "\"p 2.png\"   p4.png",         "p 2.png", "p4.png"
%!          "p4.png \"p\"\"3.png\"",        "p4.png", "p\"3.png"
%!          "p4.png \"p1.png",              "", "a double quote that opens a name is not closed"
%!          "p4.png p\"3.png",              "", "a name holding a double quote must be in double quotes (the quote written twice), or the two names separated by a tab"
%!          "\"p4.png\"x p1.png",           "", "a closing double quote must be followed by a blank or the end of the line"
%!          "\"p4.png\"x\tp1.png",          "", "a quoted name must end at its closing double quote"
%!          "p4.png\t\"p1.png",             "", "a double quote that opens a name is not closed"
%!          "p4.png p1.png p 2.png",        "", "a pair line must hold two image names"
%!          "p4.png\tnone.png",             "", "no features for none.png"};
%! write_list (fullfile (d, "pairs.txt"), cases(:, 1));
%! S = keybatch ("match", fullfile (d, "pairs.txt"), fullfile (d, "f"), fullfile (d, "m"), "Verbose", false);
%! assert ([S.done S.failed], [4 8]);
%! failed = S.failures(:, 1);
%! log = strsplit (fileread (S.log), "\n");
%! log = log(strncmp (log, "failed", 6));
%! for k = 1:rows (cases)
%!   f = find (strcmp (failed, cases{k, 1}));
%!   if (isempty (cases{k, 2}))
%!     assert (numel (f), 1, cases{k, 1});
%!     assert (strncmp (S.failures{f, 2}, cases{k, 3}, numel (cases{k, 3})), S.failures{f, 2});
%!     assert (numel (strfind (log{f}, "\t")), 2, log{f});
%!   elseif (k != 3)
%!     R = load (fullfile (d, "m", cases{k, 2}, [cases{k, 3} ".mat"]));
%!     assert ({R.image1, R.image2}, cases(k, 2:3));
%!   endif
%! endfor
%! rmtree (d);

%!test
%! ## every image as keyextract (imread (f)) sees it: a PGM (a grey map) as its grey
%! ## levels, not as RGB doubles; 16 bits kept; a palette as its colours; a file cut
%! ## short (the decoder's warning) and a CMYK image fail with their reasons
%! d = tempname (); mkdir (d);
%! I = imread (file_in_loadpath ("coffee.png"))(101:220, 201:360, :);
%! g = rgb2gray (I);
%! imwrite (g, fullfile (d, "g.pgm"));
%! imwrite (uint16 (g) * 257, fullfile (d, "g16.pgm"));
%! imwrite (uint16 (g) * 257, fullfile (d, "g16.png"));
%! imwrite (uint8 (idivide (g, uint8 (16))), gray (16) .* [1 0.5 0.25], fullfile (d, "pal.png"));
%! imwrite (I, fullfile (d, "c.jpg"));
%! bytes = fileread (fullfile (d, "c.jpg"));
%! write_bytes (fullfile (d, "cut.jpg"), bytes(1:round (0.4 * end)));
%! imwrite (cat (3, I, I(:, :, 1)), fullfile (d, "cmyk.jpg"));
%! write_list (fullfile (d, "list.txt"), {"g.pgm", "g16.pgm", "g16.png", "pal.png", "cut.jpg", "cmyk.jpg"});
%! S = keybatch ("extract", fullfile (d, "list.txt"), fullfile (d, "out"), "Verbose", false);
%! assert ([S.done S.failed], [4 2]);
%! for f = {"g.pgm", "g16.pgm", "g16.png"}
%!   check_features (fullfile (d, "out", [f{1} ".mat"]), fullfile (d, f{1}), "DescriptorClass", "uint8");
%! endfor
%! [X, map] = imread (fullfile (d, "pal.png"));
%! P = load (fullfile (d, "out", "pal.png.mat"));
%! assert (P.frames, keyextract (ind2rgb (X, map)), 1e-9);
%! assert (S.failures(:, 1), {"cut.jpg"; "cmyk.jpg"});
%! assert (regexp (S.failures{1, 2}, '^the image is damaged: .*Premature end of JPEG'), 1);
%! assert (S.failures{2, 2}, ["a CMYK image (four channels of ink): keyextract takes grey or RGB " ...
%!                            "images; convert it to RGB first"]);
%! rmtree (d);

%!test
%! ## outputs record the options and version that made them: a rerun with other
%! ## options is refused at the call, naming the option, and entry by entry
%! d = tempname (); mkdir (d);
%! names = write_views (d, {"r1.png", "r2.png"});
%! write_list (fullfile (d, "list.txt"), names);
%! out = fullfile (d, "out");
%! S = keybatch ("extract", fullfile (d, "list.txt"), out, "Verbose", false, "PeakThreshold", 0.01);
%! R = load (fullfile (out, "r1.png.mat"));
%! ## every option as keyextract resolves it, the defaults filled in
%! assert (R.provenance.options, {"descriptorclass", "uint8", "edgethreshold", "10", ...
%!                                "firstoctave", "-1", "levels", "3", "magnif", "3", ...
%!                                "maxfeatures", "Inf", "octaves", "Inf", "peakthreshold", "0.01", ...
%!                                "rootsift", "1", "upright", "0"});
%! assert (ischar (R.provenance.version) && ! isempty (R.provenance.version));
%! ## those are keyextract's options (all but 'Mask', 'Frames', 'Verbose' and
%! ## 'Threads'), each at the value keyextract takes when it is not given
%! try
%!   keyextract (zeros (32), "NoSuchOptionAtAll", 1);
%! catch err
%!   theirs = regexp (err.message, "'(\\w+)'", "tokens");
%! end_try_catch
%! theirs = lower ([theirs{2:end}]);
%! assert (sort (setdiff (theirs, {"mask", "frames", "verbose", "threads"})), R.provenance.options(1:2:end));
%! I = imread (fullfile (d, "r1.png"));
%! [F0, D0] = keyextract (I, "DescriptorClass", "uint8");
%! for k = 3:2:numel (R.provenance.options)
%!   [F, D] = keyextract (I, "DescriptorClass", "uint8", R.provenance.options{k}, str2double (R.provenance.options{k + 1}));
%!   assert (isequal ({F, D}, {F0, D0}), "the default of %s", R.provenance.options{k});
%! endfor
%! ## the same settings in another letter case and order, another thread count, a
%! ## default given explicitly, a name given twice: skipped
%! S = keybatch ("extract", fullfile (d, "list.txt"), out, "Verbose", false, "Threads", 1, ...
%!               "peakthreshold", 0.01, "DescriptorClass", "UINT8", "RootSIFT", true, ...
%!               "Levels", 4, "levels", 3);
%! assert ([S.done S.skipped S.failed], [0 2 0]);
%! ## an output of an earlier version, which recorded the given options only: the same
%! R.provenance.options = {"descriptorclass", "uint8", "peakthreshold", "0.01"};
%! save ("-v7", fullfile (out, "r1.png.mat"), "-struct", "R");
%! S = keybatch ("extract", fullfile (d, "list.txt"), out, "Verbose", false);
%! assert ([S.done S.skipped S.failed], [0 2 0]);
%! ## a record that does not read is refused with the reason, as one of other options
%! Q = R;
%! Q.provenance.options = 5;
%! save ("-v6", fullfile (out, "r1.png.mat"), "-struct", "Q");
%! S = keybatch ("extract", fullfile (d, "list.txt"), out, "Verbose", false);
%! assert ([S.done S.skipped S.failed], [0 1 1]);
%! assert (! isempty (strfind (S.failures{1, 2}, "was made with a record of its options that does not read")));
%! save ("-v6", fullfile (out, "r1.png.mat"), "-struct", "R");
%! fail ('keybatch ("extract", fullfile (d, "list.txt"), out, "RootSIFT", false, "CheckOnly", true)', ...
%!       "holds outputs made otherwise: its output .*r.\\.png\\.mat was made with other options: 'rootsift' 1 there, 0 here");
%! fail ('keybatch ("extract", fullfile (d, "list.txt"), out, "PeakThreshold", 0.05, "CheckOnly", true)', ...
%!       "holds outputs made otherwise: its output .*r.\\.png\\.mat was made with other options: 'peakthreshold' 0\\.01 there, 0\\.05 here");
%! delete (fullfile (out, "r2.png.mat"));
%! write_list (fullfile (d, "list2.txt"), {"r2.png", "r1.png"});
%! S = keybatch ("extract", fullfile (d, "list2.txt"), out, "Verbose", false, "PeakThreshold", 0.05);
%! assert ([S.done S.skipped S.failed], [1 0 1]);
%! assert (strncmp (S.failures{1, 2}, sprintf ("its output %s was made with other options", fullfile (out, "r1.png.mat")), 60));
%! rmtree (d);

%!test
%! ## the check refuses an output folder that cannot be written in, with the reason
%! if (getuid () == 0)
%!   return;   # root writes in any folder; scripts/batch.sh's test mounts one read-only
%! endif
%! d = tempname (); mkdir (d);
%! names = write_views (d, {"w.png"});
%! write_list (fullfile (d, "list.txt"), names);
%! mkdir (fullfile (d, "ro"));
%! system (sprintf ("chmod 555 '%s'", fullfile (d, "ro")));
%! fail ('keybatch ("extract", fullfile (d, "list.txt"), fullfile (d, "ro"), "CheckOnly", true)', ...
%!       "cannot write in the output folder '.*ro': ");
%! system (sprintf ("chmod 755 '%s'", fullfile (d, "ro")));
%! rmtree (d);

%!test
%! ## shards hold equal work, not equal counts: a photograph many times the size of
%! ## the others is a shard's work alone
%! d = tempname (); mkdir (d);
%! names = write_views (d, {"s1.png", "s2.png", "s3.png", "s4.png"});
%! copyfile (file_in_loadpath ("coffee.png"), fullfile (d, "big.png"));
%! write_list (fullfile (d, "list.txt"), [names(1:2), {"big.png"}, names(3:4)]);
%! S0 = keybatch ("extract", fullfile (d, "list.txt"), fullfile (d, "out"), "Shard", [0 2], "CheckOnly", true);
%! S1 = keybatch ("extract", fullfile (d, "list.txt"), fullfile (d, "out"), "Shard", [1 2], "CheckOnly", true);
%! assert ({S0.entries, S1.entries}, {3, [1 2 4 5]});
%! rmtree (d);
