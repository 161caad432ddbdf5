function [P, info] = keymosaic(images, varargin)
%KEYMOSAIC  Stitch photographs taken from one place into one picture (a panorama).
%   P = KEYMOSAIC(IMAGES)
%   [P, INFO] = KEYMOSAIC(IMAGES, 'Name', value, ...)
%   KEYMOSAIC(...) without an output shows the mosaic in a figure.
%
%   IMAGES is a cell of images (grey or RGB; the classes KEYEXTRACT takes) or of
%   file names, in any order. Each image's features (KEYEXTRACT) are matched
%   (KEYMATCH) on the pairs KEYIMAGEPAIRS picks (every pair up to 20 images) and
%   verified with a homography (KEYVERIFY). A maximum spanning tree of the pairs'
%   inlier counts joins the images; the homographies are chained to a reference
%   view and refined together on every verified pair's inliers (Levenberg-
%   Marquardt), so that a full turn closes. Images joined to none are left out
%   (INFO.left). Each image is warped onto the mosaic (bilinear, in the native
%   KEYMOSAIC_CORE), its exposure evened by a gain fitted on the overlaps, and
%   blended. P has the class of the first image; pixels no image covers are 0.
%
%   Options (names in any letter case):
%     'Blend'       'feather' (default: weights falling to each image's edges),
%                   'multiband' (Laplacian pyramids, seams at the largest weight)
%                   or 'none' (the last image of IMAGES on top)
%     'Projection'  'auto' (default: 'cylinder' when a corner lies more than 60
%                   degrees from the reference's axis, else 'plane'), 'plane'
%                   (the reference's image plane) or 'cylinder'
%     'Focal'       focal length in pixels for 'cylinder' (default: estimated
%                   from the homographies, refined with the rotations)
%     'Reference'   index of the reference image (default: the tree's centre)
%     'Crop'        true: the largest rectangle every pixel of which is covered
%                   (default false: the whole extent)
%     'Gain'        false: no exposure evening (default true)
%     'Bands'       pyramid levels of 'multiband' (default from the size)
%     'FeaturePixels'  features from the octave of each image whose size is
%                   nearest this many pixels (default 6e5)
%     'MaxFeatures' the strongest features of each image kept (default 2000:
%                   a few hundred in an overlap, as many as the refinement uses
%                   of a pair)
%     'MaxPixels'   largest mosaic (default 8 times the images' pixels)
%     'Threads'     threads of the warp (default: every core)
%     'Verbose'     true: say what each stage did (default false)
%
%   INFO: H (image to reference coordinates, 3 x 3 each, [] when left out), R
%   and focal ('cylinder'), projection, reference, left, pairs (3 x NP: images
%   and inliers), tree, gain, residual (RMS transfer error in pixels before and
%   after the refinement), origin (mosaic coordinates of P(1,1): the
%   reference's pixel for 'plane', focal times angle and height for
%   'cylinder'), mask (covered pixels) and time (seconds per stage).
%
%   Example:
%     I = imread(keysample('coffee.png'));
%     views = {I(:, 1:260, :), I(:, 181:440, :), I(:, 361:end, :)};
%     [P, info] = keymosaic(views(randperm(3)), 'Blend', 'multiband');
%     imwrite(P, 'mosaic.png');
%
%   See also KEYEXTRACT, KEYMATCH, KEYVERIFY, KEYIMAGEPAIRS, KEYDEMO.

if nargin < 1
  error('keysift:keymosaic:noInput', 'keymosaic: IMAGES is required');
end
require_modules('keymosaic', 'keymosaic_core', 'keyextract', 'keymatch_core', 'keyverify_core', ...
                'keyimagepairs_core');
opts = parse_options(varargin);
t0 = tic;
[imgs, cls, given] = read_images(images);
n = numel(imgs);
if ~isempty(opts.reference) && opts.reference > n
  error('keysift:keymosaic:badReference', 'keymosaic: ''Reference'' must be an index of IMAGES (1 to %d)', n);
end
% every stage works in an order fixed by the images' contents, so that any order of
% IMAGES gives the same mosaic
order = content_order(imgs);
imgs = imgs(order);
given = given(order);
time = struct();

% features, pairs, matches, verified homographies
F = cell(1, n);
D = cell(1, n);
for k = 1:n
  [F{k}, D{k}] = image_features(given{k}, opts);
  given{k} = [];
end
time.features = toc(t0);
t1 = tic;
if n <= 20
  pairs = keyimagepairs(D);
else
  pairs = keyimagepairs(D, 'Method', 'retrieval', 'Neighbours', 10);
end
edges = zeros(3, 0);
T = {};
X = {};
for p = 1:size(pairs, 2)
  a = pairs(1, p);
  b = pairs(2, p);
  M = keymatch(D{a}, D{b}, 'Unique', true);
  [H, ok] = keyverify(F{a}, F{b}, M);
  if ~isempty(H)
    edges(:, end + 1) = [a; b; nnz(ok)]; %#ok<AGROW>
    T{end + 1} = H; %#ok<AGROW>
    X{end + 1} = spread_points(F{a}(1:3, M(1, ok)), F{b}(1:3, M(2, ok)), size(imgs{a}), size(imgs{b}), 200); %#ok<AGROW>
  end
end
time.matching = toc(t1);
say(opts, 'keymosaic: %d images, %d pairs tried, %d verified\n', n, size(pairs, 2), size(edges, 2));

% the tree, the images it keeps and the reference
t1 = tic;
[tree, keep] = spanning_tree(edges, n);
if isempty(opts.reference)
  ref = tree_centre(tree, keep, edges, n);
else
  ref = find(order == opts.reference);
  if ~keep(ref)
    error('keysift:keymosaic:badReference', ...
          'keymosaic: the reference image %d is joined to none of the kept images', opts.reference);
  end
end
sizes = cell2mat(cellfun(@(I) [size(I, 2); size(I, 1)], imgs, 'UniformOutput', false));
Hc = chain_homographies(tree, edges, T, ref, n);
used = keep(edges(1, :)) & keep(edges(2, :));
edges = edges(:, used);
X = X(used);

% projection, focal length, joint refinement
[f, Rc, fit] = estimate_rotations(tree, edges, T(used), ref, sizes, n, keep, opts.focal);
projection = opts.projection;
if strcmp(projection, 'auto')
  projection = 'plane';
  if fit > 0.9 && max_corner_angle(Rc, f, sizes, keep) > 60
    projection = 'cylinder';
  end
end
if strcmp(projection, 'plane')
  [Hc, residual, good] = refine_homographies(Hc, edges, X, ref, keep, sizes);
  R = {};
else
  [Rc, f, residual, good] = refine_rotations(Rc, f, edges, X, ref, keep, sizes, isempty(opts.focal));
  R = Rc;
  Kr = intrinsics(f, sizes(:, ref));
  for k = find(keep)
    Hc{k} = Kr * Rc{k}' / intrinsics(f, sizes(:, k));
    Hc{k} = Hc{k} / Hc{k}(3, 3);
  end
end
time.registration = toc(t1);
say(opts, 'keymosaic: %s projection, RMS error %.3g px before the refinement, %.3g after\n', ...
    projection, residual(1), residual(2));

% the warp of each image onto the mosaic
t1 = tic;
[tiles, canvas, origin, fs] = warp_images(imgs, Hc, Rc, f, sizes, keep, ref, projection, opts);
time.warp = toc(t1);
t1 = tic;
gain = ones(1, n);
if opts.gain
  gain = fit_gains(tiles, n, keep);
end
[P, mask] = blend(tiles, gain, canvas, size(imgs{1}, 3), opts, order);
time.blend = toc(t1);
if opts.crop
  [r, c] = covered_rectangle(mask);
  P = P(r(1):r(2), c(1):c(2), :);
  mask = mask(r(1):r(2), c(1):c(2));
  origin = origin + [c(1) - 1, r(1) - 1];
end
P = to_class(P, mask, cls);
time.total = toc(t0);

% results in the order of IMAGES
info = struct();
info.H = cell(1, n);
info.H(order(keep)) = Hc(keep);
info.R = cell(1, n);
if ~isempty(R)
  info.R(order(keep)) = R(keep);
end
info.focal = f;
if strcmp(projection, 'cylinder')
  info.focal = fs;
end
info.projection = projection;
info.reference = order(ref);
info.left = sort(order(~keep));
info.pairs = [reshape(order(edges(1:2, good)), 2, []); edges(3, good)];
info.rejected = reshape(order(edges(1:2, ~good)), 2, []);
info.tree = reshape(order(tree), size(tree));
info.gain = NaN(1, n);
info.gain(order(keep)) = gain(keep);
info.residual = residual;
info.origin = origin;
info.mask = mask;
info.time = time;
if ~isempty(info.left)
  warning('keysift:keymosaic:leftOut', 'keymosaic: %d image(s) joined to none of the others were left out: %s', ...
          numel(info.left), mat2str(info.left));
end
if nargout == 0
  show_picture(P, 'keymosaic', sprintf('%d images, %s projection', nnz(keep), projection));
  clear P;
end
end

% ---- options and images ----------------------------------------------------------

function opts = parse_options(args)
opts = struct('blend', 'feather', 'projection', 'auto', 'focal', [], 'reference', [], 'crop', false, ...
              'gain', true, 'bands', [], 'maxpixels', [], 'featurepixels', 6e5, 'maxfeatures', 2000, 'threads', 0, ...
              'verbose', false);
if mod(numel(args), 2) ~= 0
  error('keysift:keymosaic:badOptions', 'keymosaic: options must come in ''Name'', value pairs');
end
for k = 1:2:numel(args)
  name = args{k};
  value = args{k + 1};
  if ~ischar(name) || size(name, 1) ~= 1
    error('keysift:keymosaic:badOptions', 'keymosaic: option names must be strings');
  end
  switch lower(name)
    case 'blend'
      opts.blend = choice(value, {'feather', 'multiband', 'none'}, 'Blend');
    case 'projection'
      opts.projection = choice(value, {'auto', 'plane', 'cylinder'}, 'Projection');
    case 'focal'
      if ~(isnumeric(value) && isreal(value) && isscalar(value) && value > 0 && isfinite(value))
        error('keysift:keymosaic:badFocal', 'keymosaic: ''Focal'' must be a positive number of pixels');
      end
      opts.focal = double(value);
    case 'reference'
      opts.reference = integer_option('keymosaic', 'Reference', value, 1, 2^31, 'a positive integer');
    case 'crop'
      opts.crop = flag(value, 'Crop');
    case 'gain'
      opts.gain = flag(value, 'Gain');
    case 'bands'
      opts.bands = integer_option('keymosaic', 'Bands', value, 1, 12, 'an integer from 1 to 12');
    case 'maxpixels'
      if ~(isnumeric(value) && isreal(value) && isscalar(value) && value >= 1)
        error('keysift:keymosaic:badMaxPixels', 'keymosaic: ''MaxPixels'' must be a positive number');
      end
      opts.maxpixels = double(value);
    case 'featurepixels'
      if ~(isnumeric(value) && isreal(value) && isscalar(value) && value >= 1e4)
        error('keysift:keymosaic:badFeaturePixels', 'keymosaic: ''FeaturePixels'' must be a number of at least 10000');
      end
      opts.featurepixels = double(value);
    case 'maxfeatures'
      opts.maxfeatures = integer_option('keymosaic', 'MaxFeatures', value, 4, Inf, 'an integer of at least 4');
    case 'threads'
      opts.threads = integer_option('keymosaic', 'Threads', value, 1, 1024, 'an integer from 1 to 1024');
    case 'verbose'
      opts.verbose = flag(value, 'Verbose');
    otherwise
      unknown_option('keymosaic', name, {'Blend', 'Projection', 'Focal', 'Reference', 'Crop', 'Gain', 'Bands', ...
                                         'FeaturePixels', 'MaxFeatures', 'MaxPixels', 'Threads', ...
                                         'Verbose'});
  end
end
end

function v = choice(value, names, what)
if ~ischar(value) || ~any(strcmpi(value, names))
  error(['keysift:keymosaic:bad' what], 'keymosaic: ''%s'' must be ''%s''', what, strjoin(names, ''', '''));
end
v = lower(value);
end

function v = flag(value, what)
if ~((islogical(value) || isnumeric(value)) && isscalar(value) && (value == 0 || value == 1))
  error(['keysift:keymosaic:bad' what], 'keymosaic: ''%s'' must be true or false', what);
end
v = logical(value);
end

function say(opts, varargin)
if opts.verbose
  fprintf(varargin{:});
end
end

% The images as single arrays in [0, 1] (uint8 and uint16 as they are), all grey or
% all RGB, and the class of the first.
function [imgs, cls, given] = read_images(images)
if ischar(images)
  images = {images};
end
if ~iscell(images) || isempty(images)
  error('keysift:keymosaic:badImages', 'keymosaic: IMAGES must be a cell of images or of file names');
end
imgs = cell(1, numel(images));
given = imgs;
for k = 1:numel(images)
  I = images{k};
  if ischar(I)
    try
      I = imread(I);
    catch err
      error('keysift:keymosaic:badFile', 'keymosaic: cannot read image %d (%s): %s', k, images{k}, err.message);
    end
  end
  if ~(isnumeric(I) || islogical(I)) || ~isreal(I) || issparse(I) || ndims(I) > 3 || ...
      ~any(size(I, 3) == [1 3]) || size(I, 1) < 8 || size(I, 2) < 8
    error('keysift:keymosaic:badImage', 'keymosaic: image %d must be a grey or RGB image of at least 8 x 8 pixels', k);
  end
  if k == 1
    cls = class(I);
  end
  given{k} = I;
  if isa(I, 'uint8') || isa(I, 'uint16')
    imgs{k} = I;   % keymosaic_core reads these as single(I) / intmax, without a copy
  else
    imgs{k} = to_single(I);
  end
end
if any(cellfun(@(I) size(I, 3), imgs) == 3)
  for k = 1:numel(imgs)
    imgs{k} = repmat(imgs{k}, [1 1 3 / size(imgs{k}, 3)]);
  end
end
end

function J = to_single(I)
switch class(I)
  case {'double', 'single', 'logical'}
    J = single(I);
  case {'uint8', 'uint16'}
    J = single(I) / single(intmax(class(I)));
  case 'uint32'
    J = single(double(I) / double(intmax(class(I))));
  otherwise
    J = single((double(I) - double(intmin(class(I)))) / (double(intmax(class(I))) - double(intmin(class(I)))));
end
end

function P = to_class(P, mask, cls)
switch cls
  case {'double', 'single'}
    P = cast(P .* mask, cls);
  case 'logical'
    P = double(P .* mask);
  case {'uint8', 'uint16'}
    P = cast(P .* (single(intmax(cls)) * single(mask)), cls);   % rounded and held to the class's range
  otherwise
    lo = double(intmin(cls));
    P = cast(round(min(max(double(P .* mask), 0), 1) * (double(intmax(cls)) - lo) + lo), cls);
end
end

% The features of an image (as given: KEYEXTRACT converts it), from the octave whose
% size is nearest 'FeaturePixels' (KEYEXTRACT's default, the image doubled, for
% images smaller than that), the 'MaxFeatures' strongest.
function [F, D] = image_features(I, opts)
o = max(-1, round(log2(sqrt(size(I, 1) * size(I, 2) / opts.featurepixels))));
[F, D] = keyextract(I, 'FirstOctave', o, 'DescriptorClass', 'uint8', 'MaxFeatures', opts.maxfeatures);
end

% An order of the images that depends on their contents only.
function order = content_order(imgs)
keys = zeros(numel(imgs), 6);
for k = 1:numel(imgs)
  v = imgs{k}(:);
  keys(k, :) = [size(imgs{k}, 1), size(imgs{k}, 2), size(imgs{k}, 3), sum(v, 'double'), ...
                sum(v(1:3:end), 'double'), sum(v(1:7:end), 'double')];
end
[~, order] = sortrows(keys);
order = order(:)';
end

% At most m inlier pairs, evenly picked: [x1; y1; x2; y2; s], s the two frames' RMS
% scale, on which their positions' errors grow. Pairs whose frame of either image
% reaches its border (the circle of radius 3 sigma) are left out while 4 or more
% remain: the border's replicated pixels pull such positions inwards by a few
% tenths of a pixel, on the two sides of an overlap in opposite directions.
function x = spread_points(a, b, sa, sb, m)
inside = within(a, sa) & within(b, sb);
if nnz(inside) >= 4
  a = a(:, inside);
  b = b(:, inside);
end
k = size(a, 2);
pick = unique(round(linspace(1, k, min(k, m))));
x = double([a(1:2, pick); b(1:2, pick); sqrt((a(3, pick) .^ 2 + b(3, pick) .^ 2) / 2)]);
end

function in = within(f, sz)
r = 3 * f(3, :);
in = f(1, :) - 1 >= r & sz(2) - f(1, :) >= r & f(2, :) - 1 >= r & sz(1) - f(2, :) >= r;
end

% ---- the tree of images ------------------------------------------------------------

% The maximum spanning tree of the verified pairs (Kruskal; ties to the pair listed
% first): 2 x E edges (child, parent unset: just pairs), and the images of its
% largest component.
function [tree, keep] = spanning_tree(edges, n)
[~, idx] = sort(-edges(3, :));
root = 1:n;
tree = zeros(2, 0);
for e = idx
  a = find_root(root, edges(1, e));
  b = find_root(root, edges(2, e));
  if a ~= b
    root(max(a, b)) = min(a, b);
    tree(:, end + 1) = edges(1:2, e); %#ok<AGROW>
  end
end
comp = arrayfun(@(k) find_root(root, k), 1:n);
count = accumarray(comp(:), 1, [n 1])';
[~, best] = max(count);
keep = comp == best;
end

function r = find_root(root, k)
r = k;
while root(r) ~= r
  r = root(r);
end
end

% The kept image whose farthest kept image is fewest tree edges away; ties to the
% one with more inliers on its pairs, then the first.
function ref = tree_centre(tree, keep, edges, n)
A = false(n);
A(sub2ind([n n], [tree(1, :) tree(2, :)], [tree(2, :) tree(1, :)])) = true;
ecc = Inf(1, n);
for s = find(keep)
  dist = Inf(1, n);
  dist(s) = 0;
  front = s;
  d = 0;
  while ~isempty(front)
    d = d + 1;
    next = find(any(A(front, :), 1) & isinf(dist));
    dist(next) = d;
    front = next;
  end
  ecc(s) = max(dist(keep));
end
support = accumarray([edges(1, :) edges(2, :)]', [edges(3, :) edges(3, :)]', [n 1])';
cand = find(ecc == min(ecc));
[~, i] = max(support(cand));
ref = cand(i);
end

% The tree's edges as [child; parent] pairs in the order a walk from the
% reference reaches them (breadth first), so that each parent comes before its
% children.
function walk = tree_walk(tree, ref)
walk = zeros(2, 0);
front = ref;
while ~isempty(front)
  next = [];
  for p = front
    for e = find(any(tree == p, 1))
      c = tree(tree(:, e) ~= p, e);
      if c ~= ref && ~any(walk(1, :) == c)
        walk(:, end + 1) = [c; p]; %#ok<AGROW>
        next(end + 1) = c; %#ok<AGROW>
      end
    end
  end
  front = next;
end
end

% The homography of each kept image to the reference, along the tree: Hc{k} maps
% image k's coordinates to the reference's.
function Hc = chain_homographies(tree, edges, T, ref, n)
Hc = cell(1, n);
Hc{ref} = eye(3);
for cp = tree_walk(tree, ref)
  Hc{cp(1)} = Hc{cp(2)} * pair_map(edges, T, cp(1), cp(2));
  Hc{cp(1)} = Hc{cp(1)} / Hc{cp(1)}(3, 3);
end
end

% The verified homography from image a to image b.
function H = pair_map(edges, T, a, b)
e = find(edges(1, :) == a & edges(2, :) == b, 1);
if ~isempty(e)
  H = T{e};
else
  H = inv(T{find(edges(1, :) == b & edges(2, :) == a, 1)});
end
end

% ---- rotations and focal length ------------------------------------------------------

function K = intrinsics(f, wh)
K = [f 0 (wh(1) + 1) / 2; 0 f (wh(2) + 1) / 2; 0 0 1];
end

% The focal length that makes the tree's homographies closest to rotations (the
% ratio of the smallest to the largest singular value of K^-1 H K, 1 for a
% rotation; FIT is its mean there), or the given one, and each kept image's
% rotation chained from the reference (R{k} turns the reference's rays into k's).
function [f, R, fit] = estimate_rotations(tree, edges, T, ref, sizes, n, keep, given)
maps = cell(1, size(tree, 2));
for e = 1:size(tree, 2)
  maps{e} = pair_map(edges, T, tree(1, e), tree(2, e));
end
score = @(f) mean(cellfun(@(H, e) rotation_likeness(H, f, sizes(:, tree(1, e)), sizes(:, tree(2, e))), ...
                          maps, num2cell(1:numel(maps))));
if ~isempty(given)
  f = given;
elseif isempty(maps)
  f = max(sizes(:, ref));
else
  side = max(sizes(:));
  grid = side * 2 .^ (-2:0.125:5);
  s = arrayfun(score, grid);
  [~, i] = max(s);
  lo = log(grid(max(i - 1, 1)));
  hi = log(grid(min(i + 1, numel(grid))));
  for it = 1:30   % golden section on log f
    a = hi - 0.618 * (hi - lo);
    b = lo + 0.618 * (hi - lo);
    if score(exp(a)) >= score(exp(b))
      hi = b;
    else
      lo = a;
    end
  end
  f = exp((lo + hi) / 2);
end
fit = 1;
if ~isempty(maps)
  fit = score(f);
end
R = cell(1, n);
R{ref} = eye(3);
for cp = tree_walk(tree, ref)
  c = cp(1);
  p = cp(2);
  Q = nearest_rotation(intrinsics(f, sizes(:, p)) \ pair_map(edges, T, c, p) * intrinsics(f, sizes(:, c)));
  R{c} = Q' * R{p};
end
R(~keep) = {[]};
end

function s = rotation_likeness(H, f, wa, wb)
sv = svd(intrinsics(f, wb) \ H * intrinsics(f, wa));
s = sv(3) / sv(1);
end

function R = nearest_rotation(A)
if det(A) < 0
  A = -A;
end
[U, ~, V] = svd(A);
R = U * diag([1 1 det(U * V')]) * V';
end

% The largest angle, in degrees, between the reference's axis and a ray through an
% image corner.
function a = max_corner_angle(R, f, sizes, keep)
a = 0;
for k = find(keep)
  w = sizes(1, k);
  h = sizes(2, k);
  rays = R{k}' * (intrinsics(f, sizes(:, k)) \ [1 w 1 w; 1 1 h h; 1 1 1 1]);
  a = max(a, max(acosd(rays(3, :) ./ sqrt(sum(rays .^ 2, 1)))));
end
end

% ---- joint refinement ----------------------------------------------------------------

% The homographies to the reference, refined by Levenberg-Marquardt on the transfer
% errors of every kept pair's inliers (x1 mapped by inv(H_b) * H_a against x2), the
% reference fixed. Each H is the start's times (I + D), D with 8 free entries, in
% coordinates centred and scaled per image so that the entries are of one size.
function [Hc, residual, good] = refine_homographies(Hc, edges, X, ref, keep, sizes)
free = find(keep & (1:numel(keep)) ~= ref);
N = cell(1, numel(Hc));
for k = find(keep)
  s = norm(sizes(:, k)) / 2;
  N{k} = [1 0 -(sizes(1, k) + 1) / 2; 0 1 -(sizes(2, k) + 1) / 2; 0 0 s] / s;
end
start = Hc;
for k = find(keep)
  start{k} = N{ref} * Hc{k} / N{k};
end
model = @(p, varargin) homography_model(p, start, free, N, ref, varargin{:});
[p, residual, good] = levenberg_marquardt(zeros(8 * numel(free), 1), model, edges, X, free, 8, []);
Hc = homography_model(p, start, free, N, ref);
end

% (With BASE and I: BASE with only the map of image FREE(I) made from P.)
function Hc = homography_model(p, start, free, N, ref, base, only)
Hc = start;
images = 1:numel(free);
if nargin > 5
  Hc = base;
  images = only;
end
for i = images
  k = free(i);
  D = reshape([p(8 * i - 7:8 * i); 0], 3, 3)';
  Hc{k} = N{ref} \ (start{k} * (eye(3) + D)) * N{k};
  Hc{k} = Hc{k} / Hc{k}(3, 3);
end
Hc{ref} = eye(3);
end

% Rotations (and the focal length, when it is free) refined in the same way: each
% R is the start's turned by the rotation vector of its 3 parameters, the focal
% length the start's times exp of the last; the transfer map of a pair is
% K_b R_b R_a' inv(K_a).
function [R, f, residual, good] = refine_rotations(R, f, edges, X, ref, keep, sizes, freef)
free = find(keep & (1:numel(keep)) ~= ref);
np = 3 * numel(free) + freef;
model = @(p, varargin) rotation_model(p, R, f, free, sizes, freef, varargin{:});
shared = [];
if freef
  shared = np;
end
[p, residual, good] = levenberg_marquardt(zeros(np, 1), model, edges, X, free, 3, shared);
Hc = rotation_model(p, R, f, free, sizes, freef);
for i = 1:numel(free)
  R{free(i)} = rodrigues(p(3 * i - 2:3 * i)) * R{free(i)};
end
f = Hc{end};
end

% The maps to the reference (K_ref R_k' inv(K_k)), and the focal length last (with
% BASE and I: BASE with only the map of image FREE(I) made from P).
function Hc = rotation_model(p, R, f, free, sizes, freef, base, only)
if freef
  f = f * exp(p(end));
end
if nargin > 6
  Hc = base;
  k = free(only);
  Hc{k} = (rodrigues(p(3 * only - 2:3 * only)) * R{k})' / intrinsics(f, sizes(:, k));
  return;
end
for i = 1:numel(free)
  R{free(i)} = rodrigues(p(3 * i - 2:3 * i)) * R{free(i)};
end
Hc = cell(1, numel(R) + 1);
for k = 1:numel(R)
  if ~isempty(R{k})
    Hc{k} = R{k}' / intrinsics(f, sizes(:, k));   % image to the reference's rays
  end
end
Hc{end} = f;
end

function R = rodrigues(w)
t = norm(w);
if t < 1e-300
  R = eye(3);
  return;
end
k = w / t;
K = [0 -k(3) k(2); k(3) 0 -k(1); -k(2) k(1) 0];
R = eye(3) + sin(t) * K + (1 - cos(t)) * K * K;
end

% Levenberg-Marquardt over the maps MODEL(p) (cell: image to a common frame), on
% the residuals of every pair; image FREE(i) owns parameters w*(i-1)+1 ... w*i and
% SHARED ones touch every pair. A pair whose median error stays above 3 px (the
% inlier threshold) contradicts the others: it is dropped and the rest refined
% again (GOOD: the pairs kept). RESIDUAL: the RMS transfer error on the pairs kept,
% before and after.
function [p, residual, good] = levenberg_marquardt(p, model, edges, X, free, w, shared)
p0 = p;
good = true(1, size(edges, 2));
for pass = 1:4
  c = loss_scale(model(p), edges(:, good), X(good));
  p = lm_solve(p, model, edges(:, good), X(good), free, w, shared, c);
  bad = good & pair_medians(model(p), edges, X) > 3;
  if ~any(bad)
    break;
  end
  good = good & ~bad;
end
residual = [rms_error(model(p0), edges(:, good), X(good)), rms_error(model(p), edges(:, good), X(good))];
end

function m = pair_medians(Hc, edges, X)
m = zeros(1, size(edges, 2));
for e = 1:size(edges, 2)
  d = reshape(pair_residuals(Hc, edges, X, e, 0), 2, []);
  m(e) = median(sqrt(sum(d .^ 2, 1)));
end
end

% The scale of the Cauchy loss from the errors themselves (in frame scales): 2.385
% sigma (the loss's 95 % efficiency for normal errors), sigma from the median error
% length (1.1774 sigma for a normal error in the plane), so that the loss follows
% how well the features are placed rather than the inlier threshold.
function c = loss_scale(Hc, edges, X)
d = reshape(pair_residuals(Hc, edges, X, 1:size(edges, 2), Inf), 2, []);
c = 1;
if ~isempty(d)
  c = max(2.385 * median(sqrt(sum(d .^ 2, 1))) / 1.1774, 1e-3);
end
end

% The Jacobian is taken by forward differences, each image's columns from its own
% map and pairs only.
function p = lm_solve(p, model, edges, X, free, w, shared, c)
Hp = model(p);
r = pair_residuals(Hp, edges, X, 1:size(edges, 2), c);
if isempty(p) || isempty(r)
  return;
end
lambda = 1e-3;
cost = r' * r;
rows = cumsum([0 cellfun(@(x) 2 * size(x, 2), X)]);
% the pairs each parameter moves, their points and their rows of the residuals
pe = cell(1, numel(p));
idx = cell(1, numel(p));
xs = cell(1, numel(p));
at = cell(1, numel(p));
for j = 1:numel(p)
  if any(j == shared)
    pe{j} = 1:size(edges, 2);
  else
    k = free(ceil(j / w));
    pe{j} = find(edges(1, :) == k | edges(2, :) == k);
  end
  idx{j} = cell2mat(arrayfun(@(e) rows(e) + 1:rows(e + 1), pe{j}, 'UniformOutput', false));
  [xs{j}, at{j}] = stack_pairs(X, pe{j});
end
[xall, atall] = stack_pairs(X, 1:size(edges, 2));
for it = 1:100
  J = zeros(numel(r), numel(p));
  for j = 1:numel(p)
    h = 1e-7 * max(1, abs(p(j)));
    q = p;
    q(j) = q(j) + h;
    if any(j == shared)
      Hq = model(q);
    else
      Hq = model(q, Hp, ceil(j / w));
    end
    J(idx{j}, j) = (pair_residuals(Hq, edges, X, pe{j}, c, xs{j}, at{j}) - r(idx{j})) / h;
  end
  g = J' * r;
  A = J' * J;
  improved = false;
  while lambda < 1e10
    step = -(A + lambda * diag(diag(A) + 1e-12)) \ g;
    q = p + step;
    Hq = model(q);
    rq = pair_residuals(Hq, edges, X, 1:size(edges, 2), c, xall, atall);
    cq = rq' * rq;
    if cq < cost
      improved = true;
      small = cost - cq < 1e-12 * cost || norm(step) < 1e-12 * (1 + norm(p));
      p = q;
      Hp = Hq;
      r = rq;
      cost = cq;
      lambda = max(lambda / 10, 1e-12);
      break;
    end
    lambda = lambda * 10;
  end
  if ~improved || small
    break;
  end
end
end

function e = rms_error(Hc, edges, X)
r = pair_residuals(Hc, edges, X, 1:size(edges, 2), 0);
e = sqrt(mean(r .^ 2) * 2);
end

% The transfer residuals of the pairs PE, stacked: x1 of image a mapped by inv(H_b) *
% H_a against x2. C = 0: the errors d themselves, in pixels. Otherwise each d is
% divided by the frames' scale s (the features' positions are the less certain the
% larger they are) and scaled so that its squared length is the Cauchy loss
% c^2 log(1 + |d / s|^2 / c^2): least squares for small errors, little pull from
% the few wrong inliers a pair may have (C = Inf: d / s, no loss). XS and AT: the
% pairs' points as STACK_PAIRS gives them, when the caller has them.
function r = pair_residuals(Hc, edges, X, pe, c, xs, at)
if nargin < 6
  [xs, at] = stack_pairs(X, pe);
end
M = zeros(9, numel(pe));
for i = 1:numel(pe)
  T = Hc{edges(2, pe(i))} \ Hc{edges(1, pe(i))};
  M(:, i) = T(:);
end
G = M(:, at);
x = xs(1, :);
y = xs(2, :);
w = G(3, :) .* x + G(6, :) .* y + G(9, :);
d = [(G(1, :) .* x + G(4, :) .* y + G(7, :)) ./ w - xs(3, :); (G(2, :) .* x + G(5, :) .* y + G(8, :)) ./ w - xs(4, :)];
if c > 0
  d = d ./ xs([5 5], :);
end
if c > 0 && isfinite(c)
  s = sum(d .^ 2, 1) / c ^ 2;
  scale = ones(size(s));
  big = s > 1e-12;
  scale(big) = sqrt(log1p(s(big)) ./ s(big));
  d = d .* [scale; scale];
end
r = d(:);
end

% The points of the pairs PE side by side (5 x N) and the place in PE of each.
function [xs, at] = stack_pairs(X, pe)
xs = [zeros(5, 0), X{pe}];
at = repelem(1:numel(pe), cellfun(@(x) size(x, 2), X(pe)));
end

% ---- the warp ------------------------------------------------------------------------

% Each kept image warped onto the mosaic: tiles with the image's index, the canvas
% rows and columns it covers (r0, c0: its first, 1-based), V and W from
% keymosaic_core; CANVAS = [rows cols]; ORIGIN the mosaic coordinates of pixel
% (1, 1); FS the cylinder's focal length in pixels (0 for the plane).
function [tiles, canvas, origin, fs] = warp_images(imgs, Hc, R, f, sizes, keep, ref, projection, opts)
ks = find(keep);
lo = Inf(2, numel(imgs));
hi = -Inf(2, numel(imgs));
cyl = strcmp(projection, 'cylinder');
fs = 0;
for k = ks
  w = sizes(1, k);
  h = sizes(2, k);
  t = linspace(0, 1, 33);
  b = [1 + (w - 1) * t, w + 0 * t, 1 + (w - 1) * t, 1 + 0 * t; 1 + 0 * t, 1 + (h - 1) * t, h + 0 * t, 1 + (h - 1) * t];
  if cyl
    rays = R{k}' * (intrinsics(f, sizes(:, k)) \ [b; ones(1, size(b, 2))]);
    c = R{k}' * (intrinsics(f, sizes(:, k)) \ [(w + 1) / 2; (h + 1) / 2; 1]);
    tc = atan2(c(1), c(3));
    th = tc + angle(exp(1i * (atan2(rays(1, :), rays(3, :)) - tc)));
    uv = [th; rays(2, :) ./ hypot(rays(1, :), rays(3, :))];
  else
    q = Hc{k} * [b; ones(1, size(b, 2))];
    if any(q(3, :) <= 0)
      error('keysift:keymosaic:behindView', ['keymosaic: image %d reaches behind the reference view: ' ...
            'use ''Projection'', ''cylinder'''], k);
    end
    uv = q(1:2, :) ./ q([3 3], :);
  end
  lo(:, k) = min(uv, [], 2);
  hi(:, k) = max(uv, [], 2);
end
full = false;
if cyl
  full = max(hi(1, ks)) - min(lo(1, ks)) >= 2 * pi;
  if full
    width = ceil(2 * pi * f);
    fs = width / (2 * pi);   % a whole number of pixels makes one turn
    shift = 2 * pi * floor((lo(1, ks) + pi) / (2 * pi));
    lo(1, ks) = lo(1, ks) - shift;
    hi(1, ks) = hi(1, ks) - shift;
  else
    fs = f;
  end
  lo(:, ks) = lo(:, ks) * fs;
  hi(:, ks) = hi(:, ks) * fs;
end
origin = floor(min(lo(:, ks), [], 2))';
last = ceil(max(hi(:, ks), [], 2))';
if full
  origin(1) = -floor(width / 2);
  last(1) = origin(1) + width - 1;
end
canvas = [last(2) - origin(2) + 1, last(1) - origin(1) + 1];
maxpixels = opts.maxpixels;
if isempty(maxpixels)
  maxpixels = 8 * sum(prod(sizes(:, ks), 1));
end
if prod(canvas) > maxpixels
  error('keysift:keymosaic:tooLarge', ['keymosaic: the mosaic would be %d x %d pixels, more than ''MaxPixels'' ' ...
        '(%d)%s'], canvas(1), canvas(2), round(maxpixels), ...
        char(' : try ''Projection'', ''cylinder''' * ~cyl));
end
tiles = {};
for k = ks
  if cyl
    G = intrinsics(f, sizes(:, k)) * R{k};
  else
    G = inv(Hc{k});
  end
  a = max(floor(lo(:, k))', origin);
  b = ceil(hi(:, k))';
  spans = [a(1) min(b(1), last(1))];
  if full && b(1) > last(1)   % the part beyond the turn's end starts it again
    spans = [spans; origin(1) b(1) - canvas(2)]; %#ok<AGROW>
  end
  b(2) = min(b(2), last(2));
  for s = 1:size(spans, 1)
    box = [spans(s, 1), a(2), spans(s, 2) - spans(s, 1) + 1, b(2) - a(2) + 1];
    [V, W] = keymosaic_core(imgs{k}, G, box, fs, opts.threads);
    tiles{end + 1} = struct('image', k, 'r0', box(2) - origin(2) + 1, 'c0', box(1) - origin(1) + 1, ...
                            'V', V, 'W', W); %#ok<AGROW>
  end
end
end

% ---- exposure ------------------------------------------------------------------------

% A gain per image that evens the mean intensities of the overlaps: least squares on
% N_ij ((g_i I_ij - g_j I_ji)^2 / sn^2 + (1 - g_i)^2 / sg^2) over the pairs of
% overlapping images, N_ij the pixels they share, I_ij the mean of image i
% there; sn = 10/255 (the noise of a mean), sg = 0.1 (how far a gain may stray).
function g = fit_gains(tiles, n, keep)
sn = 10 / 255;
sg = 0.1;
A = zeros(n);
b = zeros(n, 1);
for s = 1:numel(tiles)
  for t = s + 1:numel(tiles)
    a = tiles{s};
    c = tiles{t};
    if a.image == c.image
      continue;
    end
    r = max(a.r0, c.r0):min(a.r0 + size(a.W, 1), c.r0 + size(c.W, 1)) - 1;
    q = max(a.c0, c.c0):min(a.c0 + size(a.W, 2), c.c0 + size(c.W, 2)) - 1;
    if isempty(r) || isempty(q)
      continue;
    end
    % about 2e4 samples: the noise of their mean is a hundredth of sn
    step = max(1, floor(sqrt(numel(r) * numel(q) / 2e4)));
    r = r(1:step:end);
    q = q(1:step:end);
    wa = a.W(r - a.r0 + 1, q - a.c0 + 1);
    wc = c.W(r - c.r0 + 1, q - c.c0 + 1);
    both = wa > 0 & wc > 0;
    m = nnz(both) * step ^ 2;   % the pixels they share
    if m == 0
      continue;
    end
    ia = mean(grey(a.V(r - a.r0 + 1, q - a.c0 + 1, :), both));
    ic = mean(grey(c.V(r - c.r0 + 1, q - c.c0 + 1, :), both));
    i = a.image;
    j = c.image;
    A(i, i) = A(i, i) + m * (ia ^ 2 / sn ^ 2 + 1 / sg ^ 2);
    A(j, j) = A(j, j) + m * (ic ^ 2 / sn ^ 2 + 1 / sg ^ 2);
    A(i, j) = A(i, j) - m * ia * ic / sn ^ 2;
    A(j, i) = A(j, i) - m * ia * ic / sn ^ 2;
    b(i) = b(i) + m / sg ^ 2;
    b(j) = b(j) + m / sg ^ 2;
  end
end
lone = diag(A) == 0;
A(lone, lone) = eye(nnz(lone));
b(lone) = 1;
g = (A \ b)';
g(~keep) = 1;
end

function v = grey(V, sel)
v = double(mean(V, 3));
v = v(sel);
end

% ---- blending ------------------------------------------------------------------------

% Each tile's values times the gain of its image (keymosaic_core scales them as it
% reads them).
function [P, mask] = blend(tiles, gain, canvas, ch, opts, order)
switch opts.blend
  case 'none'
    P = zeros([canvas ch], 'single');
    mask = false(canvas);
    [~, paint] = sort(order(cellfun(@(t) t.image, tiles)));   % in the order of IMAGES
    for t = tiles(paint)
      [r, c] = tile_span(t{1});
      valid = t{1}.W > 0;
      for k = 1:ch
        Pk = P(r, c, k);
        Vk = t{1}.V(:, :, k) * gain(t{1}.image);
        Pk(valid) = Vk(valid);
        P(r, c, k) = Pk;
      end
      mask(r, c) = mask(r, c) | valid;
    end
  case 'feather'
    [first, spans, rest] = tile_arrays(tiles, gain);
    [P, mask] = keymosaic_core('feather', first{:}, spans, [canvas ch], opts.threads, rest{:});
    mask = mask > 0;
  otherwise
    [P, mask] = multiband(tiles, gain, canvas, ch, opts.bands, opts.threads);
end
end

function [r, c] = tile_span(t)
r = t.r0:t.r0 + size(t.W, 1) - 1;
c = t.c0:t.c0 + size(t.W, 2) - 1;
end

% The tiles as keymosaic_core blends them, without a copy: the first one's values
% and weights, [r0 c0 rows cols gain] of each (n x 5), and the others' values and
% weights (V2, W2, V3, W3, ...).
function [first, spans, rest] = tile_arrays(tiles, gain)
first = {zeros(0, 1, 'single'), zeros(0, 1, 'single')};
rest = {};
if ~isempty(tiles)
  first = {tiles{1}.V, tiles{1}.W};
  rest = cell(1, 2 * numel(tiles) - 2);
  for i = 2:numel(tiles)
    rest(2 * i - 3:2 * i - 2) = {tiles{i}.V, tiles{i}.W};
  end
end
spans = zeros(numel(tiles), 5);
for i = 1:numel(tiles)
  spans(i, :) = [tiles{i}.r0, tiles{i}.c0, size(tiles{i}.W), gain(tiles{i}.image)];
end
end

% Multi-band blending (keymosaic_core): each pixel belongs to the image of largest
% feather weight there; the Laplacian pyramid of each image is blended with the
% Gaussian pyramid of its mask, level by level, and collapsed.
function [P, mask] = multiband(tiles, gain, canvas, ch, bands, threads)
if isempty(bands)
  % the coarsest band about 5 % of the mosaic's size across
  bands = max(1, min(floor(log2(min(canvas))) - 1, round(log2(0.05 * sqrt(prod(canvas))))));
end
[first, spans, rest] = tile_arrays(tiles, gain);
[P, mask] = keymosaic_core('multiband', first{:}, spans, [canvas ch], bands, threads, rest{:});
mask = mask > 0;
end

% ---- cropping ------------------------------------------------------------------------

% A large rectangle inside the covered pixels: from the bounding box, the side with
% the largest share of uncovered pixels is moved in until none is left.
function [r, c] = covered_rectangle(mask)
[ri, ci] = find(mask);
if isempty(ri)
  r = [1 0];
  c = [1 0];
  return;
end
r = [min(ri) max(ri)];
c = [min(ci) max(ci)];
S = cumsum(cumsum(double(~mask), 1), 2);
S = [zeros(1, size(S, 2) + 1); zeros(size(S, 1), 1) S];
holes = @(r, c) S(r(2) + 1, c(2) + 1) - S(r(1), c(2) + 1) - S(r(2) + 1, c(1)) + S(r(1), c(1));
while r(1) <= r(2) && c(1) <= c(2) && holes(r, c) > 0
  side = [holes([r(1) r(1)], c) / diff(c), holes([r(2) r(2)], c) / diff(c), ...
          holes(r, [c(1) c(1)]) / diff(r), holes(r, [c(2) c(2)]) / diff(r)];
  [~, s] = max(side);
  switch s
    case 1
      r(1) = r(1) + 1;
    case 2
      r(2) = r(2) - 1;
    case 3
      c(1) = c(1) + 1;
    otherwise
      c(2) = c(2) - 1;
  end
end
end
