function result = keymosaicdemo(outfile, varargin)
%KEYMOSAICDEMO  Stitch views of a turning camera, cut from a sample photograph.
%   KEYMOSAICDEMO makes five views of 300 x 300 pixels from the sample
%   photograph coffee.png, as a camera of focal length 450 pixels standing where
%   the photograph was taken would see them when turned by -16, -8, 0, 8 and 16
%   degrees (projective crops, by INTERP2), shuffles them, stitches them with
%   KEYMOSAIC ('Blend', 'multiband'), prints what each stage did and how far each
%   view's corners land from where the known turn puts them, and writes the
%   mosaic to mosaic.png in the current folder.
%
%   KEYMOSAICDEMO(OUTFILE) writes another file; KEYMOSAICDEMO(OUTFILE, 'Name',
%   value, ...) passes the options on to KEYMOSAIC.
%   R = KEYMOSAICDEMO(...) returns the views, the known homographies from each
%   view to the photograph (H), the mosaic P, KEYMOSAIC's INFO and the corner
%   errors in pixels (one row per view).
%
%   Example:
%     R = keymosaicdemo('mosaic.png');
%     fprintf('largest corner error %.2f px\n', max(R.cornererror(:)));
%
%   See also KEYMOSAIC, KEYDEMO, KEYSAMPLE.

if nargin < 1 || isempty(outfile)
  outfile = 'mosaic.png';
end
if ~ischar(outfile)
  error('keysift:keymosaicdemo:badFile', 'keymosaicdemo: OUTFILE must be a file name');
end
B = double(imread(keysample('coffee.png'))) / 255;
f = 450;
side = 300;
yaw = [-16 -8 0 8 16];
Kb = [f 0 (size(B, 2) + 1) / 2; 0 f (size(B, 1) + 1) / 2; 0 0 1];
Kv = [f 0 (side + 1) / 2; 0 f (side + 1) / 2; 0 0 1];
[x, y] = meshgrid(1:side, 1:side);
views = cell(1, numel(yaw));
H = cell(1, numel(yaw));
for k = 1:numel(yaw)
  R = [cosd(yaw(k)) 0 sind(yaw(k)); 0 1 0; -sind(yaw(k)) 0 cosd(yaw(k))];
  H{k} = Kb * R / Kv;           % view k to the photograph
  q = H{k} * [x(:)'; y(:)'; ones(1, numel(x))];
  V = zeros(side, side, 3);
  for c = 1:3
    V(:, :, c) = reshape(interp2(B(:, :, c), q(1, :) ./ q(3, :), q(2, :) ./ q(3, :)), side, side);
  end
  views{k} = uint8(round(255 * V));
end
order = [4 1 5 3 2];
fprintf('keymosaicdemo: %d views of %d x %d pixels, turned by %s degrees, given in the order %s\n', ...
        numel(views), side, side, mat2str(yaw), mat2str(order));
[P, info] = keymosaic(views(order), 'Blend', 'multiband', varargin{:});
imwrite(P, outfile);
fprintf('keymosaicdemo: %s projection, reference view %d, %d pairs joined, RMS error %.3f px before and %.3f px after the refinement\n', ...
        info.projection, order(info.reference), size(info.pairs, 2), info.residual(1), info.residual(2));
t = info.time;
fprintf('keymosaicdemo: features %.2f s, matching %.2f s, registration %.2f s, warp %.2f s, blend %.2f s, total %.2f s\n', ...
        t.features, t.matching, t.registration, t.warp, t.blend, t.total);
corners = [1 side side 1; 1 1 side side; 1 1 1 1];
err = NaN(numel(views), 4);
ref = order(info.reference);
for k = 1:numel(views)
  Hk = info.H{find(order == k)};
  if isempty(Hk)
    continue;
  end
  want = H{ref} \ H{k} * corners;
  got = Hk * corners;
  err(k, :) = hypot(got(1, :) ./ got(3, :) - want(1, :) ./ want(3, :), got(2, :) ./ got(3, :) - want(2, :) ./ want(3, :));
end
fprintf('keymosaicdemo: corners of each view from where the known turn puts them: at most %.2f px (median %.2f)\n', ...
        max(err(:)), median(err(:)));
fprintf('keymosaicdemo: wrote %s (%d x %d pixels)\n', outfile, size(P, 1), size(P, 2));
if nargout > 0
  result = struct('views', {views}, 'H', {H}, 'P', P, 'info', info, 'cornererror', err);
end
end
