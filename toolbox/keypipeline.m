function [frames, descrs, info] = keypipeline(I, varargin)
%KEYPIPELINE  SIFT keypoints and descriptors, step by step with the six modules.
%   [FRAMES, DESCRS] = KEYPIPELINE(I)
%   [FRAMES, DESCRS, INFO] = KEYPIPELINE(I, 'Name', value, ...)
%
%   Detects the keypoints of the image I and computes their descriptors exactly
%   as KEYEXTRACT does: the same images, options, outputs and INFO (its memory
%   here is the largest octave and its differences held at once), and the same
%   frames and descriptors to the bit. KEYEXTRACT is the native, threaded engine
%   to use for work; KEYPIPELINE is the same pipeline written out in this
%   language, each stage one call of a module, so that it can be read, stepped
%   through and changed stage by stage, as a course shows it. It is also the
%   reference the engine is tested against. A single or double image with
%   values outside [0, 1] warns (keysift:keypipeline:range).
%
%   The stages, octave by octave (each a section of the code; the README's
%   Methods section tells them in full):
%     1. scale space: the octave's Gaussian levels by GAUSSBLUR, and their
%        differences (DoG)
%     2. extrema: maxima and minima of the DoG, by comparisons of whole arrays
%        (of equal samples topping a peak the first in linear order is kept,
%        where PEAKFIND, which wants a strict maximum, would keep neither)
%     3. refinement: KEYFIT, sub-pixel and sub-level, weak and edge-like
%        keypoints dropped
%     4. orientation: KEYANGLE, a frame per dominant gradient orientation
%     5. description: KEYSIG on the level nearest each frame's scale
%
%   Options: those of KEYEXTRACT, with the same defaults; 'Threads' is checked
%   as KEYEXTRACT checks it, so that the same options serve both, and this
%   pipeline runs on one thread.
%
%   Example:
%     I = imread(keysample('coffee.png'));
%     [f, d, info] = keypipeline(I, 'Verbose', true);   % counts per stage
%     [f2, d2] = keyextract(I);                         % the same, faster
%     isequal(f, f2) && isequal(d, d2)                  % true
%
%   See also KEYEXTRACT, GAUSSBLUR, PEAKFIND, KEYFIT, KEYANGLE, KEYSIG, KEYMATCH.

if nargin < 1
  error('keysift:keypipeline:nargin', 'keypipeline: Invalid call: the image I is required');
end
opts = parse_options(varargin, size(I));
I = grey_image(I);
t_start = tic;

S = opts.Levels;
sigma0 = 1.6;
smin = -1;
ndescr = 128;
% A difference of levels sigma*2^(1/S) and sigma is about (2^(1/S) - 1) times the
% scale-normalised Laplacian: PeakThreshold is meant for S = 3, so that it keeps
% its meaning for other S, and KEYFIT's THRESHOLD on the DoG value is scaled.
threshold = opts.PeakThreshold * (2 ^ (1 / S) - 1) / (2 ^ (1 / 3) - 1);

info = struct('octaves', zeros(1, 0), 'sizes', zeros(2, 0), 'maxima', zeros(1, 0), ...
              'minima', zeros(1, 0), 'refined', zeros(1, 0), 'masked', zeros(1, 0), ...
              'oriented', zeros(1, 0), 'frames', 0, 'dropped', 0, 'memory', 0, ...
              'time', struct('scalespace', 0, 'peaks', 0, 'refine', 0, 'orient', 0, ...
                             'describe', 0, 'total', 0));

describe_only = size(opts.Frames, 1) == 4;
if describe_only
  % Each given frame is described on the octave and level nearest its scale.
  [frame_octave, frame_level] = place_frames(opts.Frames, sigma0, S, smin, opts.FirstOctave);
  given_descrs = zeros(ndescr, size(opts.Frames, 2));
end

frame_parts = {};
descr_parts = {};
contrast_parts = {};
carry = zeros(4, 0);       % frames of the previous octave described on this one
carry_cols = [];

o = opts.FirstOctave;
G = [];
noct = 0;
while noct < opts.Octaves && ~(describe_only && isempty(opts.Frames))
  % ---- 1. the Gaussian octave: levels smin .. S+1 (GAUSSBLUR) ----------------
  t = tic;
  if noct == 0
    base = first_octave_base(I, o);
    if min(size(base)) < 3, break; end
    G = first_octave(base, o, sigma0, S, smin);
  else
    if min(floor(size(G, 1) / 2), floor(size(G, 2) / 2)) < 8, break; end
    G = next_octave(G, sigma0, S, smin);
  end
  if ~describe_only
    % the differences of adjacent levels in one pass, into one fresh array
    D = diff(G, 1, 3);
    info.memory = max(info.memory, 8 * (numel(G) + numel(D)));
  else
    info.memory = max(info.memory, 8 * numel(G));
  end
  [M, N, L] = size(G);
  info.time.scalespace = info.time.scalespace + toc(t);
  noct = noct + 1;
  info.octaves(end + 1) = o;
  info.sizes(:, end + 1) = [M; N];

  if describe_only
    t = tic;
    last = noct >= opts.Octaves || min(floor(M / 2), floor(N / 2)) < 8;
    if last
      % frames larger than the last octave holds: its top levels
      sel = find(frame_octave >= o);
      frame_level(sel) = min(max(S * (log2(opts.Frames(3, sel) / sigma0) - o), ...
                                 smin - 0.49), S + 1.49);
    else
      sel = find(frame_octave == o);
    end
    if ~isempty(sel)
      P = [(opts.Frames(1:2, sel) - 1) / 2 ^ o; frame_level(sel); opts.Frames(4, sel)];
      given_descrs(:, sel) = describe(G, P, sigma0, S, smin, opts.Magnif);
    end
    info.time.describe = info.time.describe + toc(t);
    info.maxima(end + 1) = 0; info.minima(end + 1) = 0; info.refined(end + 1) = 0;
    info.masked(end + 1) = 0; info.oriented(end + 1) = numel(sel);
    if last || all(frame_octave <= o), break; end
    o = o + 1;
    continue;
  end

  % ---- 2, 3. extrema of the DoG (dog_maxima), their refinement (KEYFIT) -----
  % The maxima of D are found and refined first; then D is negated in place,
  % level by level (-D would be another array as large as D), and its maxima,
  % the minima of the DoG, are found and refined on it. KEYFIT gives the same
  % frames on -D as on D (every step of its fit changes sign or not exactly,
  % and it tests |value|), so this equals refining all candidates on D.
  pre = 0.8 * threshold;
  t = tic;
  imax = dog_maxima(D, pre);
  info.time.peaks = info.time.peaks + toc(t);
  t = tic;
  Qmax = keyfit(index_to_frames(imax, M, N, smin), D, smin, threshold, opts.EdgeThreshold);
  info.time.refine = info.time.refine + toc(t);
  t = tic;
  for l = 1:L - 1
    D(:, :, l) = -D(:, :, l);
  end
  imin = dog_maxima(D, pre);
  info.time.peaks = info.time.peaks + toc(t);
  t = tic;
  Q = [Qmax, keyfit(index_to_frames(imin, M, N, smin), D, smin, threshold, opts.EdgeThreshold)];
  if ~isempty(Q)
    % Candidates that converged onto the same point are kept once.
    Q = drop_repeated_columns(Q);
  end
  info.time.refine = info.time.refine + toc(t);
  info.maxima(end + 1) = numel(imax);
  info.minima(end + 1) = numel(imin);
  info.refined(end + 1) = size(Q, 2);

  if ~isempty(opts.Mask) && ~isempty(Q)
    xi = min(max(round(2 ^ o * Q(1, :)) + 1, 1), size(I, 2));
    yi = min(max(round(2 ^ o * Q(2, :)) + 1, 1), size(I, 1));
    Q = Q(:, opts.Mask(yi + size(I, 1) * (xi - 1)));
  end
  info.masked(end + 1) = size(Q, 2);

  % ---- 4. orientations (KEYANGLE) --------------------------------------------
  t = tic;
  if opts.Upright
    P = [Q; zeros(1, size(Q, 2))];
  else
    P = keyangle(Q, G, S, smin, sigma0);
  end
  info.time.orient = info.time.orient + toc(t);
  info.oriented(end + 1) = size(P, 2);

  % ---- 5. descriptors (KEYSIG) -----------------------------------------------
  % A frame at level S - 0.5 or above is described on the next octave, where the
  % same smoothing is level s - S on a grid of half the size (as given frames are
  % placed); the last octave describes all of its own.
  t = tic;
  last = noct >= opts.Octaves || min(floor(M / 2), floor(N / 2)) < 8;
  defer = P(3, :) >= S - 0.5 & ~last ...
          & floor(P(1, :) / 2 + 0.5) <= ceil(N / 2) - 1 & floor(P(2, :) / 2 + 0.5) <= ceil(M / 2) - 1;
  here = [carry, P(:, ~defer)];
  dh = describe(G, here, sigma0, S, smin, opts.Magnif);
  if ~isempty(carry)
    descr_parts{end}(:, carry_cols) = dh(:, 1:size(carry, 2));
  end
  d = zeros(ndescr, size(P, 2));
  d(:, ~defer) = dh(:, size(carry, 2) + 1:end);
  carry = [P(1:2, defer) / 2; P(3, defer) - S; P(4, defer)];
  carry_cols = find(defer);
  info.time.describe = info.time.describe + toc(t);

  if isfinite(opts.MaxFeatures)
    % D holds the negated DoG now; the contrast is its magnitude either way
    contrast_parts{end + 1} = dog_contrast(D, P, smin);
  end
  frame_parts{end + 1} = [2 ^ o * P(1:2, :) + 1; 2 ^ o * sigma0 * 2 .^ (P(3, :) / S); P(4, :)];
  descr_parts{end + 1} = d;

  if opts.Verbose
    fprintf('keypipeline: octave %d (%d x %d): %d maxima, %d minima, %d refined, %d frames\n', ...
            o, M, N, info.maxima(end), info.minima(end), info.refined(end), info.oriented(end));
  end
  o = o + 1;
end

if describe_only
  frames = opts.Frames;
  descrs = given_descrs;
else
  frames = [zeros(4, 0) frame_parts{:}];
  descrs = [zeros(ndescr, 0) descr_parts{:}];
end

% ---- frames a NaN pixel reached, and frames not described, are dropped --------
% A NaN spreads through the smoothing and the gradients into every frame whose
% neighbourhood it reaches: such a frame has a non-finite entry. A frame with an
% all-zero descriptor could not be described (outside the image, values the
% single-precision KEYSIG cannot hold, no gradient in its window). Both go, before
% MaxFeatures chooses and before the descriptors are converted.
finite = all(isfinite(frames), 1) & all(isfinite(descrs), 1) & any(descrs ~= 0, 1);
info.dropped = sum(~finite);
if info.dropped > 0
  frames = frames(:, finite);
  descrs = descrs(:, finite);
end

if ~describe_only
  contrast = [zeros(1, 0) contrast_parts{:}];
  if isfinite(opts.MaxFeatures) && size(frames, 2) > opts.MaxFeatures
    if info.dropped > 0
      contrast = contrast(finite);
    end
    [~, order] = sort(contrast, 'descend');
    keep = sort(order(1:opts.MaxFeatures));
    frames = frames(:, keep);
    descrs = descrs(:, keep);
  end
end

descrs = convert_descriptors(descrs, opts.RootSIFT, opts.DescriptorClass);
info.frames = size(frames, 2);
info.time.total = toc(t_start);
if opts.Verbose
  tm = info.time;
  fprintf(['keypipeline: %d frames in %.1f ms (scale space %.1f, peaks %.1f, refine %.1f, ' ...
           'orient %.1f, describe %.1f)\n'], info.frames, 1000 * tm.total, 1000 * tm.scalespace, ...
          1000 * tm.peaks, 1000 * tm.refine, 1000 * tm.orient, 1000 * tm.describe);
end
end

% ---------------------------------------------------------------------------
function opts = parse_options(args, image_size)
% The options, checked as KEYEXTRACT checks them, with its messages: numbers of
% any numeric class (taken as doubles), flags logical or numeric 0 or 1.
% defaults (the same in keyextract's table; the help above says why)
opts = extract_defaults();
names = fieldnames(opts);
if mod(numel(args), 2) ~= 0
  error('keysift:keypipeline:badOptions', 'keypipeline: options must come in ''Name'', value pairs');
end
for k = 1:2:numel(args)
  name = args{k};
  if ~ischar(name) || ndims(name) ~= 2 || size(name, 1) ~= 1
    error('keysift:keypipeline:badOptions', 'keypipeline: option names must be strings (argument %d)', k + 1);
  end
  hit = find(strcmpi(name, names));
  if isempty(hit)
    unknown_option('keypipeline', name, names);
  end
  name = names{hit};
  value = args{k + 1};
  scalar = is_real_scalar(value);
  if scalar
    value = double(value);
  end
  switch name
    case 'Octaves'
      if ~scalar || ~(value >= 1) || (isfinite(value) && value ~= fix(value))
        error('keysift:keypipeline:badOctaves', 'keypipeline: ''Octaves'' must be a positive integer or Inf');
      end
    case 'Levels'
      if ~scalar || ~(value >= 1) || value ~= fix(value) || value > 100
        error('keysift:keypipeline:badLevels', 'keypipeline: ''Levels'' must be a positive integer (at most 100)');
      end
    case 'FirstOctave'
      if ~scalar || value ~= fix(value) || abs(value) > 8
        error('keysift:keypipeline:badFirstOctave', 'keypipeline: ''FirstOctave'' must be an integer from -8 to 8');
      end
    case 'PeakThreshold'
      if ~scalar || ~(value >= 0) || ~isfinite(value)
        error('keysift:keypipeline:badPeakThreshold', 'keypipeline: ''PeakThreshold'' must be a non-negative number');
      end
    case 'EdgeThreshold'
      if ~scalar || ~(value >= 1)
        error('keysift:keypipeline:badEdgeThreshold', ...
              'keypipeline: ''EdgeThreshold'' must be a number not less than 1');
      end
      % Inf: no limit on the ratio. KEYFIT's limit (r + 1)^2 / r is Inf / Inf
      % there, not a number, which no score passes; the largest double gives Inf.
      value = min(value, realmax);
    case 'Magnif'
      % the descriptors' single-precision bin side and the offsets divided by it
      % stay finite and non-zero over this range, at every scale of the octaves
      if ~scalar || ~(value >= 1e-6 && value <= 1e6)
        error('keysift:keypipeline:badMagnif', 'keypipeline: ''Magnif'' must be a positive number, from 1e-6 to 1e6');
      end
    case {'Upright', 'RootSIFT', 'Verbose'}
      if ~(islogical(value) || isnumeric(value)) || ~isscalar(value) || issparse(value) ...
          || ~isreal(value) || ~(double(value) == 0 || double(value) == 1)
        error(['keysift:keypipeline:bad' name], 'keypipeline: ''%s'' must be true or false', name);
      end
      value = logical(value);
    case 'MaxFeatures'
      if ~scalar || ~(value >= 0) || (isfinite(value) && value ~= fix(value))
        error('keysift:keypipeline:badMaxFeatures', ...
              'keypipeline: ''MaxFeatures'' must be a non-negative integer or Inf');
      end
    case 'Mask'
      if ~(islogical(value) || (isnumeric(value) && isreal(value))) || issparse(value) ...
          || ndims(value) ~= 2 || ~isequal(size(value), image_size(1:2))
        error('keysift:keypipeline:badMask', ...
              'keypipeline: ''Mask'' must be a logical image of %d x %d pixels, the size of I', ...
              image_size(1), image_size(2));
      end
      if ~islogical(value) && any(isnan(double(value(:))))
        error('keysift:keypipeline:badMask', 'keypipeline: ''Mask'' must not hold NaN');
      end
      value = logical(value);
    case 'Frames'
      if isnumeric(value) && isempty(value)
        value = zeros(4, 0);
      end
      if ~isa(value, 'double') || ~isreal(value) || ndims(value) ~= 2 || size(value, 1) ~= 4 ...
          || issparse(value)
        error('keysift:keypipeline:badFrames', ...
              'keypipeline: ''Frames'' must be a 4 x K real double matrix of x, y, sigma, theta');
      end
      if any(~isfinite(value(:))) || any(value(3, :) <= 0)
        error('keysift:keypipeline:badFrames', 'keypipeline: ''Frames'' must hold finite values and positive scales');
      end
    case 'DescriptorClass'
      if ~ischar(value) || ndims(value) ~= 2 || size(value, 1) ~= 1 ...
          || ~any(strcmpi(value, {'double', 'single', 'uint8'}))
        error('keysift:keypipeline:badDescriptorClass', ...
              'keypipeline: ''DescriptorClass'' must be ''double'', ''single'' or ''uint8''');
      end
      value = lower(value);
    case 'Threads'
      % checked as KEYEXTRACT checks it; this pipeline runs on one thread
      if ~scalar || ~(value >= 1 && value <= 1024 && value == fix(value))
        error('keysift:keypipeline:badThreads', 'keypipeline: ''Threads'' must be a positive integer');
      end
  end
  opts.(name) = value;
end
% 'MaxFeatures' and 'Mask' choose among detected keypoints: given frames are
% described, all of them
if size(opts.Frames, 1) == 4 && isfinite(opts.MaxFeatures)
  error('keysift:keypipeline:badMaxFeatures', ...
        'keypipeline: ''MaxFeatures'' does not apply with ''Frames'': the given frames are all described');
end
if size(opts.Frames, 1) == 4 && ~isempty(opts.Mask)
  error('keysift:keypipeline:badMask', ...
        'keypipeline: ''Mask'' does not apply with ''Frames'': the given frames are all described');
end
end

function ok = is_real_scalar(v)
ok = isnumeric(v) && isreal(v) && isscalar(v) && ~issparse(v);
if ok, ok = ~isnan(double(v)); end
end

% The image as a double grey-level matrix, scaled as IM2DOUBLE scales it: integer
% classes shifted to start at 0 (the signed ones) and divided by their range.
function G = grey_image(I)
classes = {'logical', 'uint8', 'uint16', 'uint32', 'int8', 'int16', 'int32', 'single', 'double'};
bits = [0, 8, 16, 32, 8, 16, 32, 0, 0];
signed = [false, false, false, false, true, true, true, false, false];
k = find(strcmp(class(I), classes));
if ischar(I) && ndims(I) == 2 && size(I, 1) == 1
  % a file name, most likely
  t = I(1:min(end, 200));
  error('keysift:keypipeline:badImage', ...
        'keypipeline: I is the text ''%s'', not an image: read the image first, as in keypipeline(imread(''%s''))', t, t);
end
if isempty(k) || ~isreal(I) || issparse(I)
  error('keysift:keypipeline:badImage', ...
        'keypipeline: I must be a grey (M x N) or RGB (M x N x 3) image of class logical, uint8, uint16, uint32, int8, int16, int32, single or double');
end
if ndims(I) > 3 || ~any(size(I, 3) == [1 3])
  alpha = '';
  if ndims(I) == 3 && size(I, 3) == 4
    alpha = '; without its alpha channel an RGBA image is I(:, :, 1:3)';
  end
  error('keysift:keypipeline:badImage', ...
        'keypipeline: I is %s: it must be a grey (M x N) or RGB (M x N x 3) image%s', ...
        strjoin(arrayfun(@num2str, size(I), 'UniformOutput', false), ' x '), alpha);
end
if isfloat(I) && ~isempty(I) && (min(I(:)) < 0 || max(I(:)) > 1)
  % MIN and MAX pass over NaN; an infinite value is outside [0, 1]
  warning('keysift:keypipeline:range', ['keypipeline: I has values outside [0, 1]; scale it to ' ...
          '[0, 1] (I / 255 for values 0 ... 255) or pass it as uint8']);
end
offset = 0;
scale = 1;
if bits(k) > 0
  if signed(k)
    offset = 2 ^ (bits(k) - 1);
  end
  scale = 2 ^ bits(k) - 1;
end
% channel by channel: no temporary of the size of the whole RGB image
if size(I, 3) == 3
  G = 0.2989 * channel(I, 1, offset, scale) + 0.5870 * channel(I, 2, offset, scale) ...
      + 0.1140 * channel(I, 3, offset, scale);
else
  G = channel(I, 1, offset, scale);
end
end

function C = channel(I, k, offset, scale)
C = double(I(:, :, k));
if offset ~= 0
  C = C + offset;
end
if scale ~= 1
  C = C / scale;
end
end

% The image sampled on the grid of octave o: doubled -o times, or every 2^o-th pixel.
function B = first_octave_base(I, o)
B = I;
for k = 1:-o
  B = double_image(B);
end
if o > 0
  B = B(1:2 ^ o:end, 1:2 ^ o:end);
end
end

% Linear interpolation onto the grid of half pixels: pixel j of the result (0-based)
% lies at j/2 of the source; the last row and column repeat the source's last.
function B = double_image(A)
[M, N] = size(A);
if M == 0 || N == 0
  B = zeros(2 * M, 2 * N);
  return;
end
R = zeros(2 * M, N);
R(1:2:end, :) = A;
R(2:2:end - 1, :) = 0.5 * (A(1:end - 1, :) + A(2:end, :));
R(end, :) = A(end, :);
B = zeros(2 * M, 2 * N);
B(:, 1:2:end) = R;
B(:, 2:2:end - 1) = 0.5 * (R(:, 1:end - 1) + R(:, 2:end));
B(:, end) = R(:, end);
end

% The first octave, from the camera blur of 0.5 image pixels.
function G = first_octave(base, o, sigma0, S, smin)
sigma_camera = 0.5 * 2 ^ (-o);
sigma_first = sigma0 * 2 ^ (smin / S);
G = octave_levels(gaussblur(base, sqrt(max(sigma_first ^ 2 - sigma_camera ^ 2, 0))), sigma0, S, smin);
end

% The next octave: levels S-1, S and S+1 of the previous one (the last three),
% subsampled by 2, are its levels -1, 0 and 1.
function G = next_octave(Gp, sigma0, S, smin)
first = S - 1 - smin + 1;             % index of level S-1 in the previous octave
G = octave_levels(Gp(1:2:end, 1:2:end, first:first + 2), sigma0, S, smin);
end

% The M x N x L octave of levels smin .. S+1 whose first levels are FIRST, the
% rest smoothed on incrementally, each from the one before. The array is made
% here and filled level by level in place: it is never shared while it is written,
% so no level assignment copies it.
function G = octave_levels(first, sigma0, S, smin)
n = size(first, 3);
G = zeros(size(first, 1), size(first, 2), S + 2 - smin);
G(:, :, 1:n) = first;
dk = sqrt(2 ^ (2 / S) - 1);
for l = n + 1:size(G, 3)
  G(:, :, l) = gaussblur(G(:, :, l - 1), sigma0 * 2 ^ ((smin + l - 2) / S) * dk);
end
end

% Q without the columns that equal an earlier one, in their order (as
% UNIQUE(Q.', 'rows', 'stable').', at less cost): after a stable sort of the
% columns, each that equals the one before it repeats an earlier column.
function Q = drop_repeated_columns(Q)
[R, order] = sortrows(Q.');
Q(:, order([false; all(R(2:end, :) == R(1:end - 1, :), 2)])) = [];
end

% The 1-based linear indices, in increasing order, of the maxima of the DoG D at
% least PRE, by the plateau rule: an interior sample is a maximum when it is above
% each of its 26 neighbours that comes earlier in linear order (a lower level, or
% the same level and a lower column, or the same column and a lower row) and not
% below each later one. So of equal neighbouring samples only the first is kept.
% The candidates at least PRE meet the neighbours one offset after the other.
function idx = dog_maxima(D, pre)
[M, N, L] = size(D);
idx = zeros(1, 0);
if M < 3 || N < 3 || L < 3, return; end
k = find(D >= pre);
y = mod(k - 1, M);
x = mod(floor((k - 1) / M), N);
l = floor((k - 1) / (M * N));
k = k(y >= 1 & y <= M - 2 & x >= 1 & x <= N - 2 & l >= 1 & l <= L - 2);
v = D(k);
for dl = -1:1
  for dx = -1:1
    for dy = -1:1
      if dl == 0 && dx == 0 && dy == 0, continue; end
      w = D(k + dy + M * dx + M * N * dl);
      if dl < 0 || (dl == 0 && (dx < 0 || (dx == 0 && dy < 0)))
        keep = v > w;           % an earlier neighbour
      else
        keep = v >= w;          % a later neighbour
      end
      k = k(keep);
      v = v(keep);
    end
  end
end
idx = reshape(k, 1, []);
end

% 1-based linear indices of an M x N x L octave to 0-based x, y and level numbers.
function P = index_to_frames(idx, M, N, smin)
i = idx - 1;
y = mod(i, M);
x = mod(floor(i / M), N);
l = floor(i / (M * N));
P = [x; y; l + smin];
end

% Descriptors of 4-row frames: each level described whole, one KEYSIG call with
% all the frames whose rounded level it is, so that a frame's descriptor depends on
% the frame and its level alone (KEYSIG differentiates only the pixels the frames'
% windows reach). Frames outside the octave keep all-zero descriptors, as KEYSIG
% leaves them.
function d = describe(G, P, sigma0, S, smin, magnif)
L = size(G, 3);
d = zeros(128, size(P, 2));
li = floor(P(3, :) + 0.5) - smin;
for l = 0:L - 1
  k = find(li == l);
  if ~isempty(k)
    d(:, k) = keysig(G(:, :, l + 1), P(:, k), sigma0, S, l + smin, 'Magnif', magnif);
  end
end
end

% The DoG value of the quadratic fit at each frame's refined position, |D(x)|,
% from the derivatives at the nearest sample.
function c = dog_contrast(D, P, smin)
[M, N, L] = size(D);
if isempty(P) || M < 3 || N < 3 || L < 3
  c = zeros(1, size(P, 2));
  return;
end
xi = min(max(round(P(1, :)), 1), N - 2);
yi = min(max(round(P(2, :)), 1), M - 2);
li = min(max(round(P(3, :)) - smin, 1), L - 2);
k = 1 + yi + M * xi + M * N * li;
xo = M; so = M * N;
d0 = D(k);
dx = 0.5 * (D(k + xo) - D(k - xo));
dy = 0.5 * (D(k + 1) - D(k - 1));
ds = 0.5 * (D(k + so) - D(k - so));
dxx = D(k + xo) + D(k - xo) - 2 * d0;
dyy = D(k + 1) + D(k - 1) - 2 * d0;
dss = D(k + so) + D(k - so) - 2 * d0;
dxy = 0.25 * (D(k + xo + 1) + D(k - xo - 1) - D(k - xo + 1) - D(k + xo - 1));
dxs = 0.25 * (D(k + xo + so) + D(k - xo - so) - D(k - xo + so) - D(k + xo - so));
dys = 0.25 * (D(k + 1 + so) + D(k - 1 - so) - D(k + 1 - so) - D(k - 1 + so));
ox = P(1, :) - xi; oy = P(2, :) - yi; os = P(3, :) - smin - li;
c = abs(d0 + dx .* ox + dy .* oy + ds .* os + 0.5 * (dxx .* ox .^ 2 + dyy .* oy .^ 2 ...
        + dss .* os .^ 2) + dxy .* ox .* oy + dxs .* ox .* os + dys .* oy .* os);
end

% Octave and level number of given image frames: the octave whose levels
% -0.5 .. S-0.5 hold the scale (where detection puts them), the level then
% limited to the levels stored.
function [oct, lev] = place_frames(F, sigma0, S, smin, first)
t = log2(F(3, :) / sigma0);
oct = max(floor(t + 0.5 / S), first);
lev = S * (t - oct);
lev = min(max(lev, smin - 0.49), S + 1.49);
end

function d = convert_descriptors(d, rootsift, cls)
if rootsift
  n = sum(abs(d), 1);
  n(n == 0) = 1;
  d = sqrt(d ./ n);
end
switch cls
  case 'single'
    d = single(d);
  case 'uint8'
    d = uint8(min(255, round(512 * d)));
end
end

%!function I = blob_image(M, N, x0, y0, b, sgn)
%!  % a Gaussian blob of standard deviation b centred at 1-based (x0, y0)
%!  [X, Y] = meshgrid(1:N, 1:M);
%!  I = 0.5 + sgn * 0.4 * exp(-((X - x0) .^ 2 + (Y - y0) .^ 2) / (2 * b ^ 2));
%!endfunction

%!function k = nearest_frame(F, x0, y0)
%!  [~, k] = min(hypot(F(1, :) - x0, F(2, :) - y0));
%!endfunction

%!test
%! % bright and dark blobs of known size and position are found there, sigma near
%! % their size (the scale-normalised Laplacian of a Gaussian blob of standard
%! % deviation b peaks at sigma = b)
%! for c = {{3, 1}, {5, -1}, {8, 1}}
%!   [b, sgn] = c{1}{:};
%!   x0 = 40.3; y0 = 33.6;
%!   F = keypipeline(blob_image(70, 90, x0, y0, b, sgn));
%!   assert(size(F, 1), 4);
%!   k = nearest_frame(F, x0, y0);
%!   assert(F(1:2, k), [x0; y0], 0.3);
%!   assert(F(3, k) / b, 1, 0.2);
%! end

%!test
%! % the same in the other octave layouts: the image itself and every other pixel
%! for first = [0 1]
%!   x0 = 50.5; y0 = 40.5; b = 6;
%!   F = keypipeline(blob_image(90, 110, x0, y0, b, 1), 'FirstOctave', first);
%!   k = nearest_frame(F, x0, y0);
%!   assert(F(1:2, k), [x0; y0], 0.5);
%!   assert(F(3, k) / b, 1, 0.25);
%! end

%!shared I, F, D, info
%! I = imread(keysample('chelsea.png'));
%! I = I(41:200, 61:260, :);
%! [F, D, info] = keypipeline(I);

%!test
%! % frames, descriptors and the counts of every stage agree
%! K = size(F, 2);
%! assert(K > 50);
%! assert(size(D), [128 K]);
%! assert(class(D), 'double');
%! assert(sqrt(sum(D .^ 2)), ones(1, K), 1e-5);
%! assert(all(F(1, :) >= 0.5 & F(1, :) <= 200.5 & F(2, :) >= 0.5 & F(2, :) <= 160.5));
%! assert(all(F(3, :) > 0) && all(F(4, :) >= 0 & F(4, :) <= 2 * pi));
%! assert(info.frames, K);
%! assert(sum(info.oriented), K);
%! assert(info.octaves(1), -1);
%! assert(info.sizes(:, 1), [320; 400]);
%! assert(diff(info.octaves), ones(1, numel(info.octaves) - 1));
%! assert(all(info.refined <= info.maxima + info.minima));
%! assert(info.masked, info.refined);
%! assert(all(info.oriented >= info.refined));
%! assert(info.time.total >= info.time.describe);

%!test
%! % RGB is converted to grey with fixed weights; integer classes are scaled
%! G = double(I) / 255;
%! G = 0.2989 * G(:, :, 1) + 0.5870 * G(:, :, 2) + 0.1140 * G(:, :, 3);
%! [F2, D2] = keypipeline(G);
%! assert(F2, F);
%! assert(D2, D);
%! g8 = I(:, :, 2);
%! [Fa, Da] = keypipeline(g8);
%! [Fb, Db] = keypipeline(single(double(g8) / 255));
%! [Fc, Dc] = keypipeline(uint16(g8) * 257);
%! assert(Fb, Fa, 1e-4);
%! assert(Fc, Fa, 1e-9);
%! assert(Dc, Da, 1e-6);

%!test
%! % every class is scaled as IM2DOUBLE scales it: the same picture in each class
%! % gives the same doubles (each value is the same fraction, correctly rounded),
%! % so the same frames and descriptors to the bit
%! g = I(:, :, 2);
%! [Fa, Da, ia] = keypipeline(g);
%! d = double(g);
%! same = {uint16(d * 257), uint32(d * 16843009), int8(d - 128), ...
%!         int16(d * 257 - 32768), int32(d * 16843009 - 2147483648)};
%! for c = same
%!   [Fc, Dc, ic] = keypipeline(c{1});
%!   assert(isequal(Fc, Fa) && isequal(Dc, Da), class(c{1}));
%!   assert(ic.refined, ia.refined);
%! end
%! % the ends of each integer range are 0 and 1
%! for c = {'uint8', 'uint16', 'uint32', 'int8', 'int16', 'int32'}
%!   lo = intmin(c{1}); hi = intmax(c{1});
%!   E = repmat(lo, 60, 60);
%!   E(21:40, 21:40) = hi;
%!   assert(isequal(keypipeline(E), keypipeline(double(E > lo))), c{1});
%! end
%! % logical and single as they are
%! B = g > 120;
%! assert(isequal(keypipeline(B), keypipeline(double(B))));
%! Gs = single(d / 255);
%! [Fs, Ds] = keypipeline(Gs);
%! [Fd, Dd] = keypipeline(double(Gs));
%! assert(isequal(Fs, Fd) && isequal(Ds, Dd));
%! % RGB of a signed class: each channel shifted and scaled, then weighted
%! [Fr, Dr] = keypipeline(int16(double(I) * 257 - 32768));
%! assert(isequal(Fr, F) && isequal(Dr, D));

%!test
%! % a single or double image outside [0, 1] warns once per call and is used as
%! % given; NaN does not count, an infinite value does, integer classes never warn
%! lastwarn('');
%! A = 255 * rand(40, 50, 3);
%! out = evalc('[Fw, Dw] = keypipeline(A);');
%! assert(numel(strfind(out, 'outside [0, 1]')), 1);
%! [msg, id] = lastwarn();
%! assert(id, 'keysift:keypipeline:range');
%! assert(msg, ['keypipeline: I has values outside [0, 1]; scale it to [0, 1] ' ...
%!              '(I / 255 for values 0 ... 255) or pass it as uint8']);
%! warning('off', 'keysift:keypipeline:range', 'local');
%! [Fv, Dv] = keypipeline(A);
%! assert(isequal(Fv, Fw) && isequal(Dv, Dw));
%! warning('on', 'keysift:keypipeline:range', 'local');
%! B = rand(30);
%! cases = {B, single(B), -B, single(B + 1), [B, NaN(30, 1)], [B, Inf(30, 1)], ...
%!          [B, -Inf(30, 1)], NaN(30), zeros(0, 3), uint8(255 * B), int8(B)};
%! warns = [false, false, true, true, false, true, true, false, false, false, false];
%! for k = 1:numel(cases)
%!   lastwarn('');
%!   C = cases{k};
%!   evalc('keypipeline(C);');
%!   [~, id] = lastwarn();
%!   assert(strcmp(id, 'keysift:keypipeline:range'), warns(k), sprintf('case %d', k));
%! end

%!test
%! % NaN pixels are missing data: no frame comes out with a non-finite entry, and
%! % the frames that remain are frames of the image without the NaN block (their
%! % descriptors the same to the bit: each depends on its frame and level alone).
%! % A NaN spreads with every level smoothed:
%! % here it reaches a coarse frame 80 pixels away, while the first octave's frames
%! % 60 pixels away are all kept.
%! rand('state', 18);
%! A = rand(128);
%! A(10:20, 10:20) = NaN;
%! [Fn, Dn, in] = keypipeline(A);
%! assert(all(isfinite(Fn(:))) && all(isfinite(Dn(:))));
%! assert(in.frames, size(Fn, 2));
%! assert(in.dropped > 0);
%! assert(in.frames + in.dropped, sum(in.oriented));
%! C = A;
%! C(10:20, 10:20) = 0.5;
%! [Fc, Dc] = keypipeline(C);
%! [tf, loc] = ismember(Fn', Fc', 'rows');
%! assert(all(tf));
%! assert(isequal(Dn, Dc(:, loc)));
%! gap = max(max(10 - Fc(1:2, :), Fc(1:2, :) - 20), [], 1);
%! far = gap > 60 & Fc(3, :) < 2.8;
%! assert(sum(far) >= 2);
%! assert(all(ismember(Fc(:, far)', Fn', 'rows')));
%! % given frames: those the NaN reached are dropped, the others described as without it
%! [Fg, Dg, ig] = keypipeline(A, 'Frames', Fc);
%! assert(ig.dropped, size(Fc, 2) - size(Fg, 2));
%! assert(ig.dropped > 0);
%! [tf, loc] = ismember(Fg', Fc', 'rows');
%! assert(all(tf) && all(diff(loc) > 0));
%! [~, Dcg] = keypipeline(C, 'Frames', Fc);
%! assert(isequal(Dg, Dcg(:, loc)));
%! % dropping comes before MaxFeatures and the conversions (a NaN descriptor
%! % converted to uint8 would be finite)
%! [Fm, Dm, im] = keypipeline(A, 'MaxFeatures', 5, 'DescriptorClass', 'uint8', 'RootSIFT', true);
%! assert(size(Fm, 2), 5);
%! assert(im.dropped, in.dropped);
%! [tf, loc] = ismember(Fm', Fn', 'rows');
%! assert(all(tf));
%! assert(Dm, uint8(min(255, round(512 * Dn(:, loc)))));
%! % an image of NaN only gives no frame
%! [F0, D0, i0] = keypipeline(NaN(64));
%! assert(size(F0), [4 0]);
%! assert(size(D0), [128 0]);
%! assert(i0.dropped, 0);

%!test
%! % Upright: theta is 0, one frame per keypoint
%! [Fu, Du, iu] = keypipeline(I, 'Upright', true);
%! assert(all(Fu(4, :) == 0));
%! assert(iu.oriented, iu.refined);
%! assert(size(Du, 2), size(Fu, 2));

%!test
%! % descriptor classes and RootSIFT
%! [~, D8] = keypipeline(I, 'DescriptorClass', 'uint8');
%! assert(class(D8), 'uint8');
%! assert(D8, uint8(min(255, round(512 * D))));
%! [~, Ds] = keypipeline(I, 'DescriptorClass', 'Single');
%! assert(class(Ds), 'single');
%! assert(double(Ds), D, 1e-7);
%! % RootSIFT by default: the plain descriptor L1-normalised, its square root
%! [~, Dp] = keypipeline(I, 'RootSIFT', false);
%! assert(D, sqrt(Dp ./ sum(Dp)), 1e-12);
%! assert(sum(D .^ 2), ones(1, size(D, 2)), 1e-12);
%! assert(sum(Dp .^ 2), ones(1, size(D, 2)), 1e-6);   % normalised in single precision

%!test
%! % MaxFeatures keeps the strongest frames, in their order
%! [Fm, Dm] = keypipeline(I, 'MaxFeatures', 40);
%! assert(size(Fm, 2), 40);
%! [tf, loc] = ismember(Fm', F', 'rows');
%! assert(all(tf));
%! assert(all(diff(loc) > 0));
%! assert(Dm, D(:, loc));
%! assert(size(keypipeline(I, 'MaxFeatures', 0)), [4 0]);
%! assert(keypipeline(I, 'MaxFeatures', 1e6), F);

%!test
%! % Mask: no frame where the mask is false, and every frame where it is true
%! mask = false(size(I, 1), size(I, 2));
%! mask(:, 1:100) = true;
%! Fk = keypipeline(I, 'Mask', mask);
%! assert(all(round(Fk(1, :)) <= 100));
%! assert(Fk, F(:, round(F(1, :)) <= 100));

%!test
%! % Frames: given frames are described on the octave and level of their scale;
%! % the detected frames come back with most descriptors the same
%! [Fg, Dg] = keypipeline(I, 'Frames', F);
%! assert(Fg, F);
%! same = all(abs(Dg - D) < 1e-5);
%! assert(mean(same) > 0.97);
%! [Fg, Dg] = keypipeline(I, 'Frames', zeros(4, 0));
%! assert(size(Fg), [4 0]);
%! assert(size(Dg), [128 0]);
%! % a frame far outside the image cannot be described: it is dropped, and counted
%! [Fz, Dz, iz] = keypipeline(I, 'Frames', [1e4 100; 1e4 80; 2 2; 0 0]);
%! assert(Fz, [100; 80; 2; 0]);
%! assert(size(Dz), [128 1]);
%! assert(iz.dropped, 1);
%! % frames finer than the first octave or coarser than the last are still described
%! [~, Dt] = keypipeline(I, 'Frames', [100 100; 80 80; 0.3 60; 0 0]);
%! assert(all(any(Dt ~= 0)));

%!test
%! % images too small or empty give no frames
%! [F0, D0, i0] = keypipeline(zeros(0, 5));
%! assert(size(F0), [4 0]);
%! assert(size(D0), [128 0]);
%! assert(i0.frames, 0);
%! [F1, D1] = keypipeline(ones(2, 2));
%! assert(size(F1), [4 0]);
%! assert(size(D1), [128 0]);
%! assert(size(keypipeline(ones(40, 40))), [4 0]);

%!test
%! % Levels, Octaves, thresholds: fewer octaves and stricter thresholds find fewer
%! [~, ~, i1] = keypipeline(I, 'Octaves', 2);
%! assert(numel(i1.octaves), 2);
%! assert(i1.refined, info.refined(1:2));
%! F5 = keypipeline(I, 'PeakThreshold', 0.05);
%! assert(size(F5, 2) < size(F, 2));
%! Fe = keypipeline(I, 'EdgeThreshold', 2);
%! assert(size(Fe, 2) < size(F, 2));
%! [~, ~, i4] = keypipeline(I, 'Levels', 4);
%! assert(i4.sizes, info.sizes);

%!test
%! % Verbose prints one line per octave and a summary
%! out = evalc('keypipeline(I, ''Verbose'', true);');
%! assert(numel(strfind(out, 'keypipeline: octave')), numel(info.octaves));
%! assert(~isempty(strfind(out, sprintf('%d frames in', size(F, 2)))));

%!function [F, Dsc] = plain_keypipeline(I, varargin)
%!  % The extraction written plainly, as this pipeline computed it before it was tuned
%!  % for speed: the octave arrays filled level by level, the minima on a copy of
%!  % -D refined together with the maxima, each frame described on its own. For
%!  % uint8 images; options by their exact names.
%!  o = struct('Octaves', Inf, 'Levels', 3, 'FirstOctave', -1, 'PeakThreshold', 0.01, ...
%!             'EdgeThreshold', 10, 'Magnif', 3, 'Upright', false, 'MaxFeatures', Inf, ...
%!             'Mask', [], 'Frames', []);
%!  for k = 1:2:numel(varargin)
%!    o.(varargin{k}) = varargin{k + 1};
%!  end
%!  A = double(I) / 255;
%!  if size(A, 3) == 3
%!    A = 0.2989 * A(:, :, 1) + 0.5870 * A(:, :, 2) + 0.1140 * A(:, :, 3);
%!  end
%!  S = o.Levels; sigma0 = 1.6; smin = -1; L = S + 3;
%!  threshold = o.PeakThreshold * (2 ^ (1 / S) - 1) / (2 ^ (1 / 3) - 1);
%!  given = size(o.Frames, 1) == 4;
%!  if given
%!    t = log2(o.Frames(3, :) / sigma0);
%!    foct = max(floor(t + 0.5 / S), o.FirstOctave);
%!    flev = min(max(S * (t - foct), smin - 0.49), S + 1.49);
%!    Dsc = zeros(128, size(o.Frames, 2));
%!  end
%!  F = {}; Ds = {}; C = {}; carry = zeros(4, 0); carry_cols = [];
%!  oc = o.FirstOctave; noct = 0;
%!  while noct < o.Octaves
%!    if noct == 0
%!      B = A;
%!      for k = 1:-oc
%!        B = plain_double_image(B);
%!      end
%!      if oc > 0, B = B(1:2 ^ oc:end, 1:2 ^ oc:end); end
%!      if min(size(B)) < 3, break; end
%!      G = zeros(size(B, 1), size(B, 2), L);
%!      G(:, :, 1) = gaussblur(B, sqrt(max((sigma0 * 2 ^ (smin / S)) ^ 2 - (0.5 * 2 ^ (-oc)) ^ 2, 0)));
%!      from = 2;
%!    else
%!      if min(floor(size(G, 1) / 2), floor(size(G, 2) / 2)) < 8, break; end
%!      G = G(1:2:end, 1:2:end, [S + 1, S + 2, S + 3, ones(1, L - 3)]);
%!      from = 4;
%!    end
%!    for l = from:L
%!      G(:, :, l) = gaussblur(G(:, :, l - 1), sigma0 * 2 ^ ((smin + l - 2) / S) * sqrt(2 ^ (2 / S) - 1));
%!    end
%!    D = G(:, :, 2:L) - G(:, :, 1:L - 1);
%!    M = size(G, 1); N = size(G, 2);
%!    noct = noct + 1;
%!    last = noct >= o.Octaves || min(floor(M / 2), floor(N / 2)) < 8;
%!    if given
%!      if last
%!        sel = find(foct >= oc);
%!        flev(sel) = min(max(S * (log2(o.Frames(3, sel) / sigma0) - oc), smin - 0.49), S + 1.49);
%!      else
%!        sel = find(foct == oc);
%!      end
%!      if ~isempty(sel)
%!        P = [(o.Frames(1:2, sel) - 1) / 2 ^ oc; flev(sel); o.Frames(4, sel)];
%!        Dsc(:, sel) = plain_describe(G, P, sigma0, S, smin, o.Magnif);
%!      end
%!      if last || all(foct <= oc), break; end
%!      oc = oc + 1;
%!      continue;
%!    end
%!    i = [plain_maxima(D, 0.8 * threshold), plain_maxima(-D, 0.8 * threshold)] - 1;
%!    Q = keyfit([mod(floor(i / M), N); mod(i, M); floor(i / (M * N)) + smin], D, smin, ...
%!               threshold, o.EdgeThreshold);
%!    if ~isempty(Q), Q = unique(Q.', 'rows', 'stable').'; end
%!    if ~isempty(o.Mask) && ~isempty(Q)
%!      xi = min(max(round(2 ^ oc * Q(1, :)) + 1, 1), size(I, 2));
%!      yi = min(max(round(2 ^ oc * Q(2, :)) + 1, 1), size(I, 1));
%!      Q = Q(:, o.Mask(yi + size(I, 1) * (xi - 1)));
%!    end
%!    if o.Upright
%!      P = [Q; zeros(1, size(Q, 2))];
%!    else
%!      P = keyangle(Q, G, S, smin, sigma0);
%!    end
%!    defer = P(3, :) >= S - 0.5 & ~last & floor(P(1, :) / 2 + 0.5) <= ceil(N / 2) - 1 ...
%!            & floor(P(2, :) / 2 + 0.5) <= ceil(M / 2) - 1;
%!    dh = plain_describe(G, [carry, P(:, ~defer)], sigma0, S, smin, o.Magnif);
%!    if ~isempty(carry)
%!      Ds{end}(:, carry_cols) = dh(:, 1:size(carry, 2));
%!    end
%!    d = zeros(128, size(P, 2));
%!    d(:, ~defer) = dh(:, size(carry, 2) + 1:end);
%!    carry = [P(1:2, defer) / 2; P(3, defer) - S; P(4, defer)];
%!    carry_cols = find(defer);
%!    C{end + 1} = plain_contrast(D, P, smin);
%!    F{end + 1} = [2 ^ oc * P(1:2, :) + 1; 2 ^ oc * sigma0 * 2 .^ (P(3, :) / S); P(4, :)];
%!    Ds{end + 1} = d;
%!    oc = oc + 1;
%!  end
%!  if given
%!    F = o.Frames;
%!    return;
%!  end
%!  F = [zeros(4, 0) F{:}];
%!  Dsc = [zeros(128, 0) Ds{:}];
%!  if size(F, 2) > o.MaxFeatures
%!    [~, order] = sort([C{:}], 'descend');
%!    keep = sort(order(1:o.MaxFeatures));
%!    F = F(:, keep);
%!    Dsc = Dsc(:, keep);
%!  end
%!endfunction

%!function idx = plain_maxima(D, pre)
%!  % every interior sample against its 26 neighbours, the whole array at once:
%!  % above the earlier ones, not below the later ones
%!  [M, N, L] = size(D);
%!  idx = zeros(1, 0);
%!  if M < 3 || N < 3 || L < 3, return; end
%!  C = D(2:M - 1, 2:N - 1, 2:L - 1);
%!  keep = C >= pre;
%!  for dl = -1:1
%!    for dx = -1:1
%!      for dy = -1:1
%!        if dl == 0 && dx == 0 && dy == 0, continue; end
%!        W = D(2 + dy:M - 1 + dy, 2 + dx:N - 1 + dx, 2 + dl:L - 1 + dl);
%!        if dl * 9 + dx * 3 + dy < 0
%!          keep = keep & C > W;
%!        else
%!          keep = keep & C >= W;
%!        end
%!      end
%!    end
%!  end
%!  [y, x, l] = ind2sub(size(keep), find(keep));
%!  idx = reshape(y + M * x + M * N * l + 1, 1, []);
%!endfunction

%!function B = plain_double_image(A)
%!  [M, N] = size(A);
%!  R = zeros(2 * M, N);
%!  R(1:2:end, :) = A;
%!  R(2:2:end - 1, :) = 0.5 * (A(1:end - 1, :) + A(2:end, :));
%!  R(end, :) = A(end, :);
%!  B = zeros(2 * M, 2 * N);
%!  B(:, 1:2:end) = R;
%!  B(:, 2:2:end - 1) = 0.5 * (R(:, 1:end - 1) + R(:, 2:end));
%!  B(:, end) = R(:, end);
%!endfunction

%!function d = plain_describe(G, P, sigma0, S, smin, magnif)
%!  % one frame at a time, on the whole level of its rounded level number
%!  L = size(G, 3);
%!  d = zeros(128, size(P, 2));
%!  for k = 1:size(P, 2)
%!    l = floor(P(3, k) + 0.5) - smin;
%!    if l >= 0 && l <= L - 1
%!      d(:, k) = keysig(G(:, :, l + 1), P(:, k), sigma0, S, l + smin, 'Magnif', magnif);
%!    end
%!  end
%!endfunction

%!function c = plain_contrast(D, P, smin)
%!  % |D| of the quadratic fit at each frame, from the derivatives at the nearest sample
%!  [M, N, L] = size(D);
%!  c = zeros(1, size(P, 2));
%!  for j = 1:size(P, 2)
%!    x = min(max(round(P(1, j)), 1), N - 2) + 1;
%!    y = min(max(round(P(2, j)), 1), M - 2) + 1;
%!    s = min(max(round(P(3, j)) - smin, 1), L - 2) + 1;
%!    v = D(y - 1:y + 1, x - 1:x + 1, s - 1:s + 1);
%!    d0 = v(2, 2, 2);
%!    g = 0.5 * [v(2, 3, 2) - v(2, 1, 2); v(3, 2, 2) - v(1, 2, 2); v(2, 2, 3) - v(2, 2, 1)];
%!    h = [v(2, 3, 2) + v(2, 1, 2) - 2 * d0; v(3, 2, 2) + v(1, 2, 2) - 2 * d0; v(2, 2, 3) + v(2, 2, 1) - 2 * d0];
%!    hxy = 0.25 * (v(3, 3, 2) + v(1, 1, 2) - v(3, 1, 2) - v(1, 3, 2));
%!    hxs = 0.25 * (v(2, 3, 3) + v(2, 1, 1) - v(2, 1, 3) - v(2, 3, 1));
%!    hys = 0.25 * (v(3, 2, 3) + v(1, 2, 1) - v(3, 2, 1) - v(1, 2, 3));
%!    e = [P(1, j) - (x - 1), P(2, j) - (y - 1), P(3, j) - smin - (s - 1)];
%!    c(j) = abs(d0 + g(1) * e(1) + g(2) * e(2) + g(3) * e(3) + 0.5 * (h(1) * e(1) ^ 2 + h(2) * e(2) ^ 2 ...
%!               + h(3) * e(3) ^ 2) + hxy * e(1) * e(2) + hxs * e(1) * e(3) + hys * e(2) * e(3));
%!  end
%!endfunction

%!test
%! % frames and descriptors, to the bit, those of the plain extraction, for several
%! % option sets, a grey image and given frames
%! J = imread(keysample('chelsea.png'));
%! J = J(21:260, 31:330, :);
%! mask = false(size(J, 1), size(J, 2));
%! mask(30:200, 60:250) = true;
%! t = linspace(0, 1, 40);
%! given = [1 + 299 * t; 1 + 239 * mod(7 * t, 1); 0.6 * 60 .^ mod(3 * t, 1); 2 * pi * mod(5 * t, 1)];
%! cases = {{}, {'Levels', 4}, {'Levels', 2, 'Magnif', 5}, {'FirstOctave', 0}, ...
%!          {'FirstOctave', 0, 'PeakThreshold', 0.0065, 'EdgeThreshold', 8}, ...
%!          {'FirstOctave', 1, 'EdgeThreshold', 12}, {'Upright', true, 'PeakThreshold', 0.003}, ...
%!          {'MaxFeatures', 60}, {'Mask', mask}, {'Octaves', 2}, {'Frames', given}, ...
%!          {'Frames', given, 'Levels', 5, 'Octaves', 3}};
%! % (the plain descriptor, which the reference computes)
%! for c = cases
%!   [F1, D1] = keypipeline(J, 'RootSIFT', false, c{1}{:});
%!   [F2, D2] = plain_keypipeline(J, c{1}{:});
%!   assert(size(F1, 2) > 30);
%!   assert(isequal(F1, F2) && isequal(D1, D2));
%! end
%! [F1, D1] = keypipeline(J(:, :, 2), 'MaxFeatures', 100, 'RootSIFT', false);
%! [F2, D2] = plain_keypipeline(J(:, :, 2), 'MaxFeatures', 100);
%! assert(isequal(F1, F2) && isequal(D1, D2));
%! % a view where two candidates converge onto the same point, kept once
%! J = imread(keysample('coffee.png'));
%! J = J(101:300, 201:500, :);
%! [F1, D1, info] = keypipeline(J, 'FirstOctave', -1, 'RootSIFT', false);
%! [F2, D2] = plain_keypipeline(J, 'FirstOctave', -1);
%! assert(isequal(F1, F2) && isequal(D1, D2));
%! assert(size(unique(F1(1:3, :).', 'rows'), 1) == sum(info.refined));

%!error <I must be a grey \(M x N\) or RGB \(M x N x 3\) image of class logical, uint8, uint16, uint32, int8, int16, int32, single or double> keypipeline(int64(ones(5)))
%!error <I must be a grey \(M x N\) or RGB> keypipeline(uint64(ones(5)))
%!error <I is the text 'abcde', not an image: read the image first, as in keypipeline\(imread\('abcde'\)\)> keypipeline('abcde')
%!error <I must be a grey \(M x N\) or RGB> keypipeline({ones(5)})
%!error <I is 5 x 5 x 2: it must be a grey \(M x N\) or RGB \(M x N x 3\) image> keypipeline(ones(5, 5, 2))
%!error <I is 5 x 5 x 3 x 2: it must be a grey> keypipeline(ones(5, 5, 3, 2))
%!error <without its alpha channel an RGBA image is I\(:, :, 1:3\)> keypipeline(ones(5, 5, 4))
%!error <Invalid call: the image I is required> keypipeline()
%!error <'MaxFeatures' does not apply with 'Frames'> keypipeline(ones(5), 'Frames', [2; 2; 1; 0], 'MaxFeatures', 1)
%!error <'Mask' does not apply with 'Frames'> keypipeline(ones(5), 'Mask', true(5), 'Frames', zeros(4, 0))
%!error <'Magnif' must be a positive number, from 1e-6 to 1e6> keypipeline(ones(5), 'Magnif', 1e-300)
%!error <'Threads' must be a positive integer> keypipeline(ones(5), 'Threads', 0)
%!error <I must be a grey \(M x N\) or RGB> keypipeline(ones(5) + 1i)
%!error <I must be a grey \(M x N\) or RGB> keypipeline(single(ones(5)) + 1i)
%!error <I must be a grey \(M x N\) or RGB> keypipeline(sparse(ones(5)))
%!error <options must come in 'Name', value pairs> keypipeline(ones(5), 'Levels')
%!error <option names must be strings> keypipeline(ones(5), 3, 4)
%!error <unknown option 'Level'> keypipeline(ones(5), 'Level', 3)
%!error <'Octaves' must be a positive integer or Inf> keypipeline(ones(5), 'Octaves', 0)
%!error <'Levels' must be a positive integer> keypipeline(ones(5), 'Levels', 2.5)
%!error <'FirstOctave' must be an integer from -8 to 8> keypipeline(ones(5), 'FirstOctave', 0.5)
%!error <'PeakThreshold' must be a non-negative number> keypipeline(ones(5), 'PeakThreshold', -1)
%!error <'EdgeThreshold' must be a number not less than 1> keypipeline(ones(5), 'EdgeThreshold', 0.5)
%!error <'Magnif' must be a positive number> keypipeline(ones(5), 'Magnif', 0)
%!error <'Upright' must be true or false> keypipeline(ones(5), 'upright', 2)
%!error <'RootSIFT' must be true or false> keypipeline(ones(5), 'RootSIFT', 'yes')
%!error <'MaxFeatures' must be a non-negative integer or Inf> keypipeline(ones(5), 'MaxFeatures', -1)
%!error <'Mask' must be a logical image of 5 x 5 pixels> keypipeline(ones(5), 'Mask', true(4, 5))
%!error <'Frames' must be a 4 x K real double matrix> keypipeline(ones(5), 'Frames', ones(3, 2))
%!error <'Frames' must hold finite values and positive scales> keypipeline(ones(5), 'Frames', [1; 1; 0; 0])
%!error <'DescriptorClass' must be 'double', 'single' or 'uint8'> keypipeline(ones(5), 'DescriptorClass', 'int8')
