function R = keycolmap(list, featdir, matchdir, outdir, varargin)
%KEYCOLMAP  A batch's features and matches as COLMAP's inputs, and its reconstruction.
%   R = KEYCOLMAP(LIST, FEATDIR, MATCHDIR, OUTDIR)
%   R = KEYCOLMAP(..., 'Name', value, ...)
%
%   Turns what KEYBATCH made (the features of the images of LIST in FEATDIR, the
%   matches of their pairs in MATCHDIR) into what COLMAP imports, in OUTDIR: a
%   feature file features/NAME.txt per image (KEYWRITE's format: the frames,
%   which COLMAP reads as the affine shape [s cos t, -s sin t; s sin t, s cos t],
%   and the descriptors), images.txt (the images, as COLMAP names them: relative
%   to LIST's folder) and matches.txt (KEYWRITEMATCHES's list, 0-based). In each
%   pair a feature is matched at most once (the closest match kept), so no
%   duplicate correspondence reaches COLMAP. When COLMAP is on the PATH it then
%   runs database_creator, feature_importer (one camera for all images: the
%   photographs of one camera), matches_importer (the matches as raw ones, which
%   COLMAP verifies with its own two-view geometry) and mapper, writes the largest
%   model as text (model/), reads it back with KEYCOLMAPREAD and draws it from
%   above and from the side into model.png (KEYCOLMAPIMAGE). Each command's
%   output is kept in OUTDIR/colmap-COMMAND.log; a rerun starts a new database.
%
%   Options (names in any letter case):
%     'Matches'       'inliers' (default): of a verified pair the matches its
%                     model kept, a pair whose verification found none left out;
%                     'all': every stored match
%     'SingleCamera'  true (default): one camera model shared by all images;
%                     false: a camera per image (photographs of several cameras)
%     'CameraModel'   COLMAP's camera model (default 'SIMPLE_RADIAL')
%     'Run'           true (default): run COLMAP when it is on the PATH;
%                     false: write the files only
%     'Mapper'        true (default): run the mapper after the importers
%     'Colmap'        the COLMAP command (default 'colmap')
%     'Verbose'       true (default): a line per step and the model's figures
%
%   R holds images (names), features (their counts), pairs and matches (written),
%   duplicates (matches left out as repeated), skipped (a cell of {NAME, REASON}:
%   images without features, names COLMAP cannot take), ran and mapped (true
%   when COLMAP's importers, and its mapper, ran), and model: registered (images), points, track (mean track length),
%   error (mean reprojection error, pixels), models (how many the mapper made),
%   folder (the text model) and picture ('' when COLMAP did not run).
%
%   Example:
%     mkdir('photos'); I = imread(keysample('coffee.png'));
%     imwrite(I, 'photos/a.png'); imwrite(I(40:end, 30:end, :), 'photos/b.png');
%     fid = fopen('photos/list.txt', 'w'); fprintf(fid, 'a.png\nb.png\n'); fclose(fid);
%     keybatch('extract', 'photos/list.txt', 'features', 'Verbose', false);
%     keybatch('pairs', 'photos/list.txt', 'features', 'photos/pairs.txt', 'Verbose', false);
%     keybatch('match', 'photos/pairs.txt', 'features', 'matches', 'Verbose', false);
%     R = keycolmap('photos/list.txt', 'features', 'matches', 'colmap', 'Run', false);
%     [F, D] = keyread('colmap/features/a.png.txt');
%
%   See also KEYBATCH, KEYCOLMAPREAD, KEYCOLMAPIMAGE, KEYWRITE, KEYWRITEMATCHES.

if nargin < 4
  error('keysift:keycolmap:nargin', 'keycolmap: usage: keycolmap(LIST, FEATDIR, MATCHDIR, OUTDIR, ...)');
end
args = {list, featdir, matchdir, outdir};
for k = 1:4
  if ~ischar(args{k}) || size(args{k}, 1) ~= 1 || isempty(args{k})
    error('keysift:keycolmap:badArguments', 'keycolmap: LIST, FEATDIR, MATCHDIR and OUTDIR must be file or folder names');
  end
end
opts = parse_options(varargin);
if ~isfile(list)
  error('keysift:keycolmap:notFound', 'keycolmap: cannot find the list ''%s''', list);
end
for k = 2:3
  if ~isfolder(args{k})
    error('keysift:keycolmap:notFound', 'keycolmap: ''%s'' is not a folder', args{k});
  end
end
make_folder(outdir);
make_folder(fullfile(outdir, 'features'));
listdir = fileparts(absolute(list));

% the images: a feature file each
entries = read_lines(list);
R = struct('images', {{}}, 'features', zeros(1, 0), 'pairs', 0, 'matches', 0, 'duplicates', 0, ...
           'skipped', {cell(0, 2)}, 'ran', false, 'mapped', false, 'model', empty_model());
index = containers.Map();
for e = 1:numel(entries)
  name = entries{e};
  reason = name_reason(name);
  file = fullfile(featdir, [name '.mat']);
  if isempty(reason) && isKey(index, name)
    continue;
  end
  if isempty(reason) && ~isfile(file)
    reason = sprintf('no features (no file %s)', file);
  end
  if isempty(reason)
    try
      S = load(file, 'frames', 'descrs');
      keywrite(fullfile(outdir, 'features', [name '.txt']), S.frames, S.descrs);
    catch err
      reason = sprintf('cannot export the features %s: %s', file, err.message);
    end
  end
  if ~isempty(reason)
    R.skipped(end + 1, :) = {name, reason};
    continue;
  end
  R.images{end + 1} = name;
  R.features(end + 1) = size(S.frames, 2);
  index(name) = numel(R.images);
end
write_lines(fullfile(outdir, 'images.txt'), R.images);

% the matches: each pair once, each feature at most once in it
files = mat_files(matchdir);
pairs = cell(0, 3);
seen = containers.Map();
for k = 1:numel(files)
  try
    S = load(files{k});
  catch
    continue;   % not a match file of keybatch
  end
  if ~all(isfield(S, {'matches', 'image1', 'image2'})) || ~isKey(index, S.image1) ...
      || ~isKey(index, S.image2) || strcmp(S.image1, S.image2)
    continue;
  end
  key = [S.image1 char(0) S.image2];
  if isKey(seen, key) || isKey(seen, [S.image2 char(0) S.image1])
    continue;
  end
  seen(key) = true;
  M = S.matches;
  d = zeros(1, size(M, 2));
  if isfield(S, 'distances') && numel(S.distances) == size(M, 2)
    d = S.distances;
  end
  if strcmp(opts.Matches, 'inliers') && isfield(S, 'inliers')
    M = M(:, logical(S.inliers));
    d = d(logical(S.inliers));
  end
  [M, dropped] = one_to_one(M, d);
  R.duplicates = R.duplicates + dropped;
  if ~isempty(M)
    pairs(end + 1, :) = {S.image1, S.image2, M}; %#ok<AGROW>
    R.matches = R.matches + size(M, 2);
  end
end
R.pairs = size(pairs, 1);
keywritematches(fullfile(outdir, 'matches.txt'), pairs);
say(opts, 'keycolmap: %d images (%d skipped), %d pairs, %d matches written to %s', numel(R.images), ...
    size(R.skipped, 1), R.pairs, R.matches, outdir);

if ~opts.Run
  return;
end
if ~has_command(opts.Colmap)
  say(opts, 'keycolmap: %s is not on the PATH: the files are written, nothing was run', opts.Colmap);
  return;
end
R = run_colmap(R, listdir, outdir, opts);
end

% ---- COLMAP -----------------------------------------------------------------------

function R = run_colmap(R, listdir, outdir, opts)
if isempty(getenv('QT_QPA_PLATFORM'))
  setenv('QT_QPA_PLATFORM', 'offscreen');   % COLMAP links Qt; no display is needed
end
db = fullfile(outdir, 'database.db');
if isfile(db)
  delete(db);
end
sparse = fullfile(outdir, 'sparse');
if isfolder(sparse)
  rmdir(sparse, 's');
end
make_folder(sparse);
run(opts, outdir, 'database_creator', {'--database_path', db});
run(opts, outdir, 'feature_importer', {'--database_path', db, '--image_path', listdir, ...
    '--import_path', fullfile(outdir, 'features'), '--image_list_path', fullfile(outdir, 'images.txt'), ...
    '--ImageReader.single_camera', sprintf('%d', opts.SingleCamera), ...
    '--ImageReader.camera_model', opts.CameraModel, '--SiftExtraction.use_gpu', '0'});
run(opts, outdir, 'matches_importer', {'--database_path', db, '--match_list_path', ...
    fullfile(outdir, 'matches.txt'), '--match_type', 'raw', '--SiftMatching.use_gpu', '0'});
R.ran = true;
if ~opts.Mapper
  return;
end
run(opts, outdir, 'mapper', {'--database_path', db, '--image_path', listdir, '--output_path', sparse, ...
    '--image_list_path', fullfile(outdir, 'images.txt')});
R.mapped = true;
% the largest model, as text
best = '';
most = -1;
models = 0;
names = dir(sparse);
for k = 1:numel(names)
  m = fullfile(sparse, names(k).name);
  if names(k).isdir && ~any(strcmp(names(k).name, {'.', '..'})) && isfile(fullfile(m, 'images.bin'))
    models = models + 1;
    info = dir(fullfile(m, 'images.bin'));
    if info.bytes > most
      most = info.bytes;
      best = m;
    end
  end
end
R.model.models = models;
if isempty(best)
  say(opts, 'keycolmap: the mapper made no model (see %s)', fullfile(outdir, 'colmap-mapper.log'));
  return;
end
txt = fullfile(outdir, 'model');
make_folder(txt);
run(opts, outdir, 'model_converter', {'--input_path', best, '--output_path', txt, '--output_type', 'TXT'});
model = keycolmapread(txt);
R.model.folder = txt;
R.model.registered = numel(model.images);
R.model.points = size(model.points, 2);
if R.model.points > 0
  R.model.track = mean(model.track);
  R.model.error = sum(model.error .* model.track) / sum(model.track);
end
R.model.picture = fullfile(outdir, 'model.png');
imwrite(keycolmapimage(model), R.model.picture);
say(opts, ['keycolmap: model of %d of %d images (%d model(s)), %d points, mean track length %.2f, ' ...
           'mean reprojection error %.3f px; drawn in %s'], R.model.registered, numel(R.images), ...
    models, R.model.points, R.model.track, R.model.error, R.model.picture);
end

function run(opts, outdir, command, args)
line = quoted(opts.Colmap);
line = [line ' ' command];
for k = 1:numel(args)
  line = [line ' ' quoted(args{k})]; %#ok<AGROW>
end
log = fullfile(outdir, ['colmap-' command '.log']);
t0 = tic;
status = system([line ' > ' quoted(log) ' 2>&1']);
if status ~= 0
  error('keysift:keycolmap:colmapFailed', 'keycolmap: colmap %s failed (status %d); its output is in %s', ...
        command, status, log);
end
say(opts, 'keycolmap: colmap %s took %.1f s', command, toc(t0));
end

function s = quoted(s)
s = ['''' strrep(s, '''', '''\''''') ''''];
end

function ok = has_command(name)
[status, ~] = system(['command -v ' quoted(name) ' > /dev/null 2>&1']);
ok = status == 0;
end

% ---- matches ------------------------------------------------------------------------

% The matches M (2 x K) with each feature of either image at most once: those
% closest (by D) among the matches of their feature in either image, in their
% order; DROPPED how many went.
function [M, dropped] = one_to_one(M, d)
K = size(M, 2);
[~, order] = sort(d);
[~, first1] = unique(M(1, order), 'first');
[~, first2] = unique(M(2, order), 'first');
keep = false(1, K);
keep(order(intersect(first1, first2))) = true;
dropped = K - sum(keep);
M = M(:, keep);
end

% The .mat files under FOLDER, at any depth, without the temporaries (dot names).
function files = mat_files(folder)
files = {};
names = dir(folder);
for k = 1:numel(names)
  n = names(k).name;
  if n(1) == '.'
    continue;
  end
  f = fullfile(folder, n);
  if names(k).isdir
    files = [files, mat_files(f)]; %#ok<AGROW>
  elseif numel(n) > 4 && strcmp(n(end - 3:end), '.mat')
    files{end + 1} = f; %#ok<AGROW>
  end
end
end

% ---- names, files, options ----------------------------------------------------------

function reason = name_reason(name)
reason = '';
if any(isspace(name)) || any(name < 32)
  reason = 'COLMAP''s match list cannot hold a name with blanks or control characters';
elseif name(1) == '/' || any(strcmp(strsplit(name, '/'), '..'))
  reason = 'COLMAP names an image by its path inside the list''s folder';
end
end

function lines = read_lines(file)
text = fileread(file);
lines = strsplit(text, char(10));
lines = strtrim(regexprep(lines, '\r$', ''));
lines = lines(~cellfun(@isempty, lines));
end

function write_lines(file, lines)
fid = fopen(file, 'w');
if fid < 0
  error('keysift:keycolmap:writeFailed', 'keycolmap: cannot write %s', file);
end
fprintf(fid, '%s\n', lines{:});
if fclose(fid) ~= 0
  error('keysift:keycolmap:writeFailed', 'keycolmap: cannot write %s', file);
end
end

function make_folder(f)
if ~isfolder(f)
  [ok, msg] = mkdir(f);
  if ~ok
    error('keysift:keycolmap:writeFailed', 'keycolmap: cannot make the folder %s: %s', f, msg);
  end
end
end

function p = absolute(p)
if isempty(p) || p(1) ~= '/'
  p = fullfile(pwd, p);
end
end

function m = empty_model()
m = struct('registered', 0, 'points', 0, 'track', 0, 'error', NaN, 'models', 0, 'folder', '', ...
           'picture', '');
end

function say(opts, varargin)
if opts.Verbose
  fprintf(1, [varargin{1} '\n'], varargin{2:end});
end
end

function opts = parse_options(args)
opts = struct('Matches', 'inliers', 'SingleCamera', true, 'CameraModel', 'SIMPLE_RADIAL', ...
              'Run', true, 'Mapper', true, 'Colmap', 'colmap', 'Verbose', true);
names = fieldnames(opts);
if mod(numel(args), 2) ~= 0
  error('keysift:keycolmap:badOptions', 'keycolmap: options must come in ''Name'', value pairs');
end
for k = 1:2:numel(args)
  if ~ischar(args{k}) || size(args{k}, 1) ~= 1
    error('keysift:keycolmap:badOptions', 'keycolmap: option names must be strings');
  end
  hit = find(strcmpi(args{k}, names));
  if isempty(hit)
    unknown_option('keycolmap', args{k}, names');
  end
  name = names{hit};
  v = args{k + 1};
  switch name
    case 'Matches'
      if ~ischar(v) || ~any(strcmpi(v, {'inliers', 'all'}))
        error('keysift:keycolmap:badMatches', 'keycolmap: ''Matches'' must be ''inliers'' or ''all''');
      end
      v = lower(v);
    case {'SingleCamera', 'Run', 'Mapper', 'Verbose'}
      if ~((islogical(v) || isnumeric(v)) && isscalar(v) && (v == 0 || v == 1))
        error(['keysift:keycolmap:bad' name], 'keycolmap: ''%s'' must be true or false', name);
      end
      v = logical(v);
    case {'CameraModel', 'Colmap'}
      if ~ischar(v) || size(v, 1) ~= 1 || isempty(v)
        error(['keysift:keycolmap:bad' name], 'keycolmap: ''%s'' must be a string', name);
      end
  end
  opts.(name) = v;
end
end

%!error <usage: keycolmap> keycolmap('a', 'b')
%!error <must be file or folder names> keycolmap('a', 'b', 'c', 1)
%!error <cannot find the list> keycolmap(tempname(), tempdir(), tempdir(), tempname())
%!error <'Matches' must be 'inliers' or 'all'> keycolmap('a', 'b', 'c', 'd', 'Matches', 'some')
%!error <'Run' must be true or false> keycolmap('a', 'b', 'c', 'd', 'Run', 2)
%!error <unknown option 'Bogus'> keycolmap('a', 'b', 'c', 'd', 'Bogus', 1)

%!test
%! % duplicates: each feature once in a pair, the closest match kept
%! d = tempname(); mkdir(d); mkdir(fullfile(d, 'f')); mkdir(fullfile(d, 'm', 'a.png'));
%! fid = fopen(fullfile(d, 'list.txt'), 'w'); fprintf(fid, 'a.png\nb.png\nc d.png\n'); fclose(fid);
%! frames = [1:4; 1:4; ones(1, 4); zeros(1, 4)]; descrs = uint8(magic(4));
%! save('-v7', fullfile(d, 'f', 'a.png.mat'), 'frames', 'descrs');
%! save('-v7', fullfile(d, 'f', 'b.png.mat'), 'frames', 'descrs');
%! matches = [1 2 2 3 4; 1 1 3 4 2]; distances = [5 1 2 3 4]; inliers = logical([1 1 1 1 0]);
%! image1 = 'a.png'; image2 = 'b.png';
%! save('-v7', fullfile(d, 'm', 'a.png', 'b.png.mat'), 'matches', 'distances', 'inliers', 'image1', 'image2');
%! R = keycolmap(fullfile(d, 'list.txt'), fullfile(d, 'f'), fullfile(d, 'm'), fullfile(d, 'o'), ...
%!               'Run', false, 'Verbose', false);
%! assert(R.images, {'a.png', 'b.png'});
%! assert(R.skipped(:, 1), {'c d.png'});
%! assert([R.pairs R.matches R.duplicates], [1 2 2]);
%! assert(fileread(fullfile(d, 'o', 'matches.txt')), sprintf('a.png b.png\n1 0\n2 3\n'));
%! [F, D] = keyread(fullfile(d, 'o', 'features', 'b.png.txt'));
%! assert(F, frames, 1e-12);
%! assert(D, descrs);
%! R = keycolmap(fullfile(d, 'list.txt'), fullfile(d, 'f'), fullfile(d, 'm'), fullfile(d, 'o'), ...
%!               'Run', false, 'Verbose', false, 'Matches', 'all');
%! assert([R.pairs R.matches R.duplicates], [1 3 2]);
%! rmdir(d, 's');
