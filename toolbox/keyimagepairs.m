function P = keyimagepairs(D, varargin)
%KEYIMAGEPAIRS  The pairs of images of a collection worth matching.
%   P = KEYIMAGEPAIRS(D)
%   P = KEYIMAGEPAIRS(D, 'Name', value, ...)
%
%   Lists pairs of the images whose descriptors D holds: every pair, each image
%   with the next K, or each with the K images most like it by image retrieval
%   (a vocabulary tree learnt from the collection's own descriptors, tf-idf
%   scores through an inverted file; the README says how). D is a cell with
%   one entry per image: its descriptor matrix (one per column, as KEYEXTRACT
%   returns it; all of one class and one number of rows, any empty matrix for
%   none), or the name of a .mat file holding it in the variable descrs, as
%   KEYBATCH('extract', ...) writes it (read one at a time, so that a
%   collection larger than memory can be paired). P is 2 x NP, 1-based indices
%   into D, the smaller first, each pair once, ordered by P(1,:) then P(2,:):
%   what KEYBATCH('pairs', ...) writes for KEYBATCH('match', ...).
%
%   Options (names in any letter case):
%     'Method'      'exhaustive' (default, N(N-1)/2 pairs), 'sequential' (video,
%                   a walk) or 'retrieval' (unordered collections)
%     'Neighbours'  K, a positive integer: the next K ('sequential', default 5)
%                   or exactly the K best ('retrieval'); for 'retrieval' also
%                   [KMIN KMAX] (its default [5 50]): every image scoring at
%                   least 'Relative' times the image's best, KMIN to KMAX of them
%     'Relative'    that threshold, 0 ... 1 (default 0.3; the README says why)
%     'Sequential'  S >= 0: each image also with the next S, beside any method
%                   (default 0)
%     'Seed'        seed of the vocabulary's k-means, 0 ... 2^53 (default 0);
%                   the same D and seed give the same pairs everywhere
%     'Threads'     threads, 1 ... 1024 (default: the cores this process may
%                   use); the pairs are the same for every count
%   An image without descriptors gets no pair ('sequential' steps over it).
%
%   Example:
%     I = imread(keysample('coffee.png'));
%     J = imread(keysample('chelsea.png'));
%     views = {I, rot90(I), I(1:2:end, 1:2:end, :), J, rot90(J), J(1:2:end, 1:2:end, :)};
%     D = cell(1, 6);
%     for k = 1:6
%       [f, D{k}] = keyextract(views{k}, 'FirstOctave', 0, 'DescriptorClass', 'uint8');
%     end
%     P = keyimagepairs(D, 'Method', 'retrieval', 'Neighbours', 2)
%
%   See also KEYBATCH, KEYMATCH, KEYEXTRACT, KEYSAMPLE.

if nargin < 1
  error('keysift:keyimagepairs:noInput', 'keyimagepairs: D is required');
end
require_modules('keyimagepairs', 'keyimagepairs_core');
opts = parse_options(varargin);
if ~iscell(D)
  error('keysift:keyimagepairs:badSet', ...
        'keyimagepairs: D must be a cell array of descriptor matrices or of .mat file names');
end
n = numel(D);
files = n > 0 && all(cellfun(@(d) ischar(d) && size(d, 1) == 1, D(:)'));
if ~files
  set_class(D);
end
K = opts.Neighbours;
if strcmp(opts.Method, 'retrieval')
  [P, counts] = retrieval_pairs(D, files, K, opts);
else
  counts = feature_counts(D, files);
  if strcmp(opts.Method, 'exhaustive')
    K = Inf;
  end
  P = sequence_pairs(counts, K(1));
end
if opts.Sequential > 0
  P = [P, sequence_pairs(counts, opts.Sequential)];
end
P = P(:, counts(P(1, :)) > 0 & counts(P(2, :)) > 0);
P = unique(sort(P, 1)', 'rows')';
if isempty(P)
  P = zeros(2, 0);
end
end

% Each image with features and the next K images with features.
function P = sequence_pairs(counts, K)
have = find(counts > 0);
m = numel(have);
P = keyimagepairs_core('sequential', m, max(min(K, m - 1), 1));
P = reshape(have(P), size(P));
end

% The number of descriptors of each image (for files, as their descrs say).
function counts = feature_counts(D, files)
counts = zeros(1, numel(D));
for i = 1:numel(D)
  d = descriptors_of(D, files, i);
  counts(i) = size(d, 2) * ~isempty(d);
end
end

% ---- options ------------------------------------------------------------------

function opts = parse_options(args)
opts = struct('Method', 'exhaustive', 'Neighbours', [], 'Relative', 0.3, 'Sequential', 0, ...
              'Seed', 0, 'Threads', 0);
if mod(numel(args), 2) ~= 0
  error('keysift:keyimagepairs:badOptions', 'keyimagepairs: options must come in ''Name'', value pairs');
end
methods = {'exhaustive', 'sequential', 'retrieval'};
for k = 1:2:numel(args)
  name = args{k};
  value = args{k + 1};
  if ~ischar(name) || size(name, 1) ~= 1
    error('keysift:keyimagepairs:badOptions', 'keyimagepairs: option names must be strings');
  end
  switch lower(name)
    case 'method'
      hit = [];
      if ischar(value) && size(value, 1) == 1
        hit = find(strcmpi(value, methods));
      end
      if isempty(hit)
        error('keysift:keyimagepairs:badMethod', ...
              'keyimagepairs: ''Method'' must be ''exhaustive'', ''sequential'' or ''retrieval''');
      end
      opts.Method = methods{hit};
    case 'neighbours'
      if isnumeric(value) && numel(value) == 2
        what = '[KMIN KMAX] integers from 1 to 2^31 - 1, KMIN <= KMAX';
        lo = integer_option('keyimagepairs', 'Neighbours', value(1), 1, 2147483647, what);
        opts.Neighbours = [lo, integer_option('keyimagepairs', 'Neighbours', value(2), lo, 2147483647, what)];
      else
        opts.Neighbours = integer_option('keyimagepairs', 'Neighbours', value, 1, 2147483647, ...
                                         'an integer from 1 to 2^31 - 1');
      end
    case 'relative'
      if ~isnumeric(value) || ~isreal(value) || ~isscalar(value) || ~(value >= 0 && value <= 1)
        error('keysift:keyimagepairs:badRelative', 'keyimagepairs: ''Relative'' must be a number in [0, 1]');
      end
      opts.Relative = double(value);
    case 'sequential'
      opts.Sequential = integer_option('keyimagepairs', 'Sequential', value, 0, 2147483647, ...
                                       'an integer from 0 to 2^31 - 1');
    case 'seed'
      opts.Seed = integer_option('keyimagepairs', 'Seed', value, 0, 2 ^ 53, 'an integer from 0 to 2^53');
    case 'threads'
      opts.Threads = integer_option('keyimagepairs', 'Threads', value, 1, 1024, 'a positive integer of at most 1024');
    otherwise
      unknown_option('keyimagepairs', name, {'Method', 'Neighbours', 'Relative', 'Sequential', 'Seed', 'Threads'});
  end
end
if isempty(opts.Neighbours)
  opts.Neighbours = 5;
  if strcmp(opts.Method, 'retrieval')
    opts.Neighbours = [5 50];
  end
elseif numel(opts.Neighbours) == 2 && ~strcmp(opts.Method, 'retrieval')
  error('keysift:keyimagepairs:badNeighbours', ...
        'keyimagepairs: ''Neighbours'' [KMIN KMAX] is for ''retrieval''; ''%s'' takes one K', opts.Method);
end
end

% ---- the descriptors ----------------------------------------------------------

% The class and rows of the descriptor matrices (cell entries or files) that have
% columns; an error names the first entry that differs from the first one.
function [cls, rows] = set_class(D)
cls = '';
rows = 0;
for i = 1:numel(D)
  [cls, rows] = check_descriptors(D{i}, sprintf('D{%d}', i), cls, rows);
end
end

function [cls, rows] = check_descriptors(d, what, cls, rows)
classes = {'double', 'single', 'int8', 'uint8'};
if ~(isnumeric(d) || islogical(d)) || ndims(d) ~= 2
  error('keysift:keyimagepairs:badDescriptors', ...
        'keyimagepairs: %s must be a descriptor matrix of class double, single, int8 or uint8, or a file name', what);
end
if isempty(d)
  return;  % an image without descriptors, whatever its class and size
end
if ~any(strcmp(class(d), classes)) || ~isreal(d) || issparse(d)
  error('keysift:keyimagepairs:badDescriptors', ...
        'keyimagepairs: %s must be a real matrix of class double, single, int8 or uint8, one descriptor per column', what);
end
if isfloat(d) && ~all(isfinite(d(:)))
  error('keysift:keyimagepairs:badDescriptors', 'keyimagepairs: %s holds NaN or Inf values', what);
end
if isempty(cls)
  cls = class(d);
  rows = size(d, 1);
elseif ~strcmp(cls, class(d))
  error('keysift:keyimagepairs:mixedClasses', ...
        'keyimagepairs: every descriptor matrix must be of one class: %s is %s, not %s', what, class(d), cls);
elseif rows ~= size(d, 1)
  error('keysift:keyimagepairs:mixedLengths', ...
        'keyimagepairs: every descriptor matrix must have one number of rows: %s has %d, not %d', ...
        what, size(d, 1), rows);
end
end

function d = descriptors_of(D, files, i)
if ~files
  d = D{i};
  return;
end
file = D{i};
if ~isfile(file)
  error('keysift:keyimagepairs:badFile', 'keyimagepairs: cannot find the file ''%s''', file);
end
try
  S = load(file, 'descrs');
catch err
  % (Octave refuses to load a variable that is not there)
  S = struct();
  names = {};
  try
    w = whos('-file', file);
    names = {w.name};
  catch
  end
  if any(strcmp(names, 'descrs')) || isempty(names)
    error('keysift:keyimagepairs:badFile', 'keyimagepairs: cannot load ''%s'': %s', file, err.message);
  end
end
if ~isfield(S, 'descrs')
  error('keysift:keyimagepairs:badFile', 'keyimagepairs: the file ''%s'' holds no variable descrs', file);
end
d = S.descrs;
end

% The descriptors as uint8: uint8 as they are, int8 shifted by 128, single and
% double mapped linearly from [lo, hi] onto 0 ... 255.
function u = as_uint8(d, range)
switch class(d)
  case 'uint8'
    u = d;
  case 'int8'
    u = uint8(double(d) + 128);
  otherwise
    if range(2) > range(1)
      u = uint8(round((double(d) - range(1)) * (255 / (range(2) - range(1)))));
    else
      u = zeros(size(d), 'uint8');
    end
end
end

% ---- retrieval ------------------------------------------------------------------

function [P, counts] = retrieval_pairs(D, files, K, opts)
n = numel(D);
quota = ceil(2 ^ 21 / n);
cls = '';
rows = 0;
range = [Inf -Inf];
counts = zeros(1, n);
sample = cell(1, n);
kept = cell(1, n);       % descriptors held from the first pass (files: up to a budget)
budget = 2 ^ 28;         % bytes of files' descriptors held between the passes
% first pass: classes, sizes and range, and each image's share of the training set
for i = 1:n
  d = descriptors_of(D, files, i);
  if files
    [cls, rows] = check_descriptors(d, sprintf('the descrs of ''%s''', D{i}), cls, rows);
  elseif isempty(cls) && size(d, 2) > 0
    cls = class(d);
    rows = size(d, 1);
  end
  counts(i) = size(d, 2) * ~isempty(d);
  if counts(i) == 0
    continue;
  end
  if isfloat(d)
    range = [min(range(1), double(min(d(:)))), max(range(2), double(max(d(:))))];
  end
  if counts(i) > quota
    sample{i} = d(:, unique(round(linspace(1, counts(i), quota))));
  else
    sample{i} = d;
  end
  if files && budget >= numel(d)
    kept{i} = d;
    budget = budget - numel(d);
  end
end
if nnz(counts) <= min(K) + 1
  % every image with features is a neighbour of every other one
  P = sequence_pairs(counts, Inf);
  return;
end
for i = 1:n
  sample{i} = as_uint8(sample{i}, range);
end
[C, T] = keyimagepairs_core('train', [sample{:}], opts.Seed, opts.Threads);
C = uint8(C);
clear sample;
% second pass: every descriptor's word, a batch of images per call
W = zeros(1, sum(counts));
at = 0;
i = 1;
while i <= n
  batch = {};
  columns = 0;
  while i <= n && (isempty(batch) || columns + counts(i) <= 65536)
    if counts(i) > 0
      if ~files
        d = D{i};
      elseif ~isempty(kept{i})
        d = kept{i};
        kept{i} = [];
      else
        d = descriptors_of(D, files, i);
      end
      batch{end + 1} = as_uint8(d, range); %#ok<AGROW>
    end
    columns = columns + counts(i);
    i = i + 1;
  end
  if columns > 0
    W(at + 1:at + columns) = keyimagepairs_core('words', C, T, [batch{:}], opts.Threads);
    at = at + columns;
  end
end
if isscalar(K)
  P = keyimagepairs_core('rank', T, W, counts, K, opts.Threads);
  return;
end
[~, NB, S] = keyimagepairs_core('rank', T, W, counts, K(2), opts.Threads);
keep = S > 0 & (S >= opts.Relative * S(1, :) | (1:size(S, 1))' <= K(1));
Q = repmat(1:n, size(NB, 1), 1);
P = [Q(keep)'; NB(keep)'];
end

%!shared D
%! % three scenes, three noisy copies of each: 60 random descriptors per scene
%! g = 0;
%! D = cell(1, 9);
%! for s = 1:3
%!   base = mod((1:128)' * (1:60) * (7 + s) + 13 * s, 200);
%!   for v = 1:3
%!     D{3 * (v - 1) + s} = uint8(base + mod((1:128)' * (1:60) * v, 5));
%!   end
%! end

%!test
%! % exhaustive and sequential: fixed lists
%! d = ones(4, 2);
%! assert(keyimagepairs({d, d, d, d}), [1 1 1 2 2 3; 2 3 4 3 4 4]);
%! assert(keyimagepairs({d, d, d, d}, 'Method', 'sequential', 'Neighbours', 2), [1 1 2 2 3; 2 3 3 4 4]);
%! assert(keyimagepairs({}), zeros(2, 0));
%! assert(keyimagepairs({[]}, 'method', 'Retrieval'), zeros(2, 0));
%! % an image without descriptors gets no pair; sequential pairs step over it
%! assert(keyimagepairs({d, [], d, d}), [1 1 3; 3 4 4]);
%! assert(keyimagepairs({d, [], d, d}, 'Method', 'sequential', 'Neighbours', 1), [1 3; 3 4]);
%! assert(keyimagepairs(cell(1, 4)), zeros(2, 0));
%! assert(keyimagepairs({d, zeros(4, 0), d}, 'Method', 'retrieval'), [1; 3]);

%!test
%! % retrieval: the views of each scene find each other
%! P = keyimagepairs(D, 'Method', 'retrieval', 'Neighbours', 2);
%! scene = mod(0:8, 3);
%! assert(all(scene(P(1, :)) == scene(P(2, :))));
%! assert(size(P, 2), 9);
%! % adaptive: at least KMIN each, every neighbour within the scene here
%! P = keyimagepairs(D, 'Method', 'retrieval', 'Neighbours', [1 8], 'Relative', 0.9);
%! assert(all(scene(P(1, :)) == scene(P(2, :))));
%! assert(size(P, 2), 9);
%! % Relative 0 keeps every image that shares a word (27 pairs here); sequential pairs join them
%! assert(size(keyimagepairs(D, 'Method', 'retrieval', 'Neighbours', [1 8], 'Relative', 0), 2), 27);
%! P = keyimagepairs(D, 'Method', 'retrieval', 'Neighbours', 2, 'Sequential', 1);
%! assert(all(ismember([1:8; 2:9]', P', 'rows')));
%! assert(issorted(P(1, :)) && all(P(1, :) < P(2, :)));
%! assert(size(unique(P', 'rows'), 1), size(P, 2));

%!error <D is required> keyimagepairs()
%!error <D must be a cell array> keyimagepairs(ones(128, 3))
%!error <'Method' must be 'exhaustive', 'sequential' or 'retrieval'> keyimagepairs({}, 'Method', 'all')
%!error <'Neighbours' must be an integer from 1 to 2\^31 - 1> keyimagepairs({}, 'Neighbours', 0)
%!error <'Seed' must be an integer from 0 to 2\^53> keyimagepairs({}, 'Seed', -1)
%!error <'Neighbours' must be \[KMIN KMAX\] integers> keyimagepairs({}, 'Neighbours', [5 2])
%!error <'Neighbours' \[KMIN KMAX\] is for 'retrieval'> keyimagepairs({}, 'Neighbours', [2 5])
%!error <'Relative' must be a number in \[0, 1\]> keyimagepairs({}, 'Relative', 2)
%!error <'Sequential' must be an integer from 0> keyimagepairs({}, 'Sequential', -1)
%!error <unknown option 'K'> keyimagepairs({}, 'K', 3)
%!error <D\{2\} is single, not double> keyimagepairs({ones(4, 2), single(ones(4, 2))})
%!error <D\{2\} has 3, not 4> keyimagepairs({ones(4, 2), ones(3, 2)})
